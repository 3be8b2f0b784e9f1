// pc98: the command line of the machine tool. A command that changes the
// machine holds its exclusive lock while it works, so it never meets a
// program run half-way. A command that only looks (screenshot, export, info,
// memory, tsr --dump) works on a copy read without the lock, as the window
// reads the screen, so that it never waits for a program that waits for a key.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "apps/pc98/machine_tool.h"
#include "host/output_file.h"
#include "apps/pc98/render.h"

#if PC98_HAVE_MONITOR
#include "apps/pc98/monitor/monitor.h"
#endif

namespace pc98tool {
namespace {

constexpr const char* version_text = "pc98 1.0, the machine tool of Ku98\n";

constexpr const char* help_text =
    "Usage: pc98 [--machine FILE] COMMAND [OPTIONS]\n"
    "Looks at and sets up the modelled PC-9801 kept in the machine file\n"
    "(--machine FILE, else PC98_MACHINE, else ~/.local/state/ku98/machine.pc98).\n"
    "\n"
    "Commands:\n"
    "  reset [--force]              power the machine on afresh (--force: make the file\n"
    "                               afresh, also a damaged one)\n"
    "  screenshot OUT.png [--scale N] [--4:3] [--scan-lines]\n"
    "                               what the monitor shows, 640 x 400 (--4:3: 640 x 480;\n"
    "                               --scan-lines: the repeated lines of a 200-line picture black)\n"
    "  export OUT.png [--page N]    a page's planes (page 0 by default) as an indexed PNG\n"
    "  import IN.png [--page N] [--reduce [--dither none|diffuse] [--fit [--tall]]] [--rgb NAME]\n"
    "                               an indexed PNG of up to 16 colours, at most 640 x 800,\n"
    "                               into the planes and palette registers; lines 400-799 go\n"
    "                               to page 1 unless --page is given; --reduce takes any PNG;\n"
    "                               --fit scales a larger one down to fit 640 x 400 first\n"
    "                               (--tall: 640 x 800, both pages);\n"
    "                               the palette also goes to the resident palette driver, and\n"
    "                               --rgb writes it as NAME.rgb, where `ku98 /s NAME` finds it\n"
    "  keys [--clear] KEY...        queue keys: up, down, kp8, kp2, ins, del, esc, return\n"
    "                               (or enter), esc-held, or a single character; they carry\n"
    "                               over to the next run until read (--clear empties first)\n"
    "  memory [--free BYTES|all]    show conventional memory, or limit what a run finds free\n"
    "  grcg on|off                  fit or remove the graphic charger\n"
    "  tsr palette-driver [--remove|--dump]\n"
    "                               load, unload or show a resident palette driver block\n"
    "  info                         the machine's state in words\n"
    "  monitor [--scale N] [--4:3] [--scan-lines]\n"
    "                               a window showing the screen live, keys to the machine\n"
    "  --help, --version\n";

struct Failure {
    int code;
    std::string message;
};

[[noreturn]] void usage_error(const std::string& message) {
    throw Failure{2, message + " (pc98 --help lists the commands)"};
}

[[noreturn]] void fail(const std::string& message) { throw Failure{1, message}; }

// Holds the machine attached for one command: with the lock, or as a copy
// for a command that only looks, which then never waits for a program.
struct Attached {
    explicit Attached(const std::string& path, pc98::LockMode mode = pc98::LockMode::exclusive) {
        pc98::attach_machine(path, mode);
    }
    ~Attached() { pc98::detach_machine(); }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
};

int page_number(const std::string& text) {
    if (text == "0") return 0;
    if (text == "1") return 1;
    usage_error("--page takes 0 or 1, not \"" + text + "\"");
}

// The value after option i; usage error when there is none.
const std::string& value_after(const std::vector<std::string>& args, size_t& i) {
    if (i + 1 >= args.size()) usage_error(args[i] + " wants a value");
    return args[++i];
}

void write_out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int screenshot(const std::vector<std::string>& args, const std::string& machine_path) {
    std::string out;
    RenderOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--scale") {
            const std::string& v = value_after(args, i);
            if (v.size() != 1 || v[0] < '1' || v[0] > '8') usage_error("--scale takes 1 to 8, not \"" + v + "\"");
            options.scale = v[0] - '0';
        } else if (a == "--4:3") {
            options.aspect_4_3 = true;
        } else if (a == "--scan-lines") {
            options.scan_lines = true;
        } else if (out.empty() && !a.starts_with("--")) {
            out = a;
        } else {
            usage_error("screenshot: unexpected \"" + a + "\"");
        }
    }
    if (out.empty()) usage_error("screenshot wants the name of the PNG to write");
    host::remove_temporaries_on_interrupt();
    Attached attached(machine_path, pc98::LockMode::private_copy);
    const imaging::RgbImage image = render_screen(pc98::machine(), options);
    std::string error;
    if (!imaging::write_rgb_png(out, image, &error)) fail(out + ": " + error);
    return 0;
}

int export_command(const std::vector<std::string>& args, const std::string& machine_path) {
    std::string out;
    int page = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--page") page = page_number(value_after(args, i));
        else if (out.empty() && !a.starts_with("--")) out = a;
        else usage_error("export: unexpected \"" + a + "\"");
    }
    if (out.empty()) usage_error("export wants the name of the PNG to write");
    host::remove_temporaries_on_interrupt();
    Attached attached(machine_path, pc98::LockMode::private_copy);
    std::string error;
    if (!export_page(out, page, &error)) fail(error);
    return 0;
}

int import_command(const std::vector<std::string>& args, const std::string& machine_path) {
    std::string in;
    ImportOptions options;
    bool dither_given = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--page") {
            options.page = page_number(value_after(args, i));
        } else if (a == "--reduce") {
            options.reduce = true;
        } else if (a == "--dither") {
            const std::string& v = value_after(args, i);
            if (v == "none") options.dither = imaging::Dither::none;
            else if (v == "diffuse") options.dither = imaging::Dither::error_diffusion;
            else usage_error("--dither takes none or diffuse, not \"" + v + "\"");
            dither_given = true;
        } else if (a == "--fit") {
            options.fit = true;
        } else if (a == "--tall") {
            options.tall = true;
        } else if (a == "--rgb") {
            options.rgb_name = value_after(args, i);
            if (options.rgb_name.empty()) usage_error("--rgb wants a name");
        } else if (in.empty() && !a.starts_with("--")) {
            in = a;
        } else {
            usage_error("import: unexpected \"" + a + "\"");
        }
    }
    if (in.empty()) usage_error("import wants the name of the PNG to read");
    if (dither_given && !options.reduce) usage_error("--dither goes with --reduce");
    if (options.fit && !options.reduce) usage_error("--fit goes with --reduce (a scaled picture has new colours)");
    if (options.tall && !options.fit) usage_error("--tall goes with --fit");
    if (options.tall && options.page >= 0) usage_error("--tall fills both pages: it goes with no --page");
    if (!options.rgb_name.empty()) host::remove_temporaries_on_interrupt();
    Attached attached(machine_path);
    std::string error, note;
    if (!import_picture(in, options, &error, &note)) fail(error);
    if (!note.empty()) std::fprintf(stderr, "pc98: note: %s\n", note.c_str());
    return 0;
}

constexpr const char* keys_help_text =
    "Usage: pc98 keys [--clear] KEY...\n"
    "Queues keys in the machine's key buffer for a program that waits for one\n"
    "(ku98 /k, and ESC between pictures or during a save). Keys stay queued\n"
    "until a program reads them: keys that a run leaves over carry over to the\n"
    "next run.\n"
    "\n"
    "  --clear    empty the key buffer (and let go of esc-held) first; alone, it\n"
    "             only empties it\n"
    "  KEY        up, down, kp8, kp2, ins, del, esc, return (or enter), in any\n"
    "             case, or a single character; esc-held holds ESC down until\n"
    "             the next run ends\n";

int keys_command(const std::vector<std::string>& args, const std::string& machine_path) {
    bool clear = false;
    std::vector<std::string> names;
    for (const std::string& a : args) {
        if (a == "--help") {
            write_out(keys_help_text);
            return 0;
        }
        if (a == "--clear") clear = true;
        else names.push_back(a);
    }
    if (names.empty() && !clear) usage_error("keys wants at least one key: " + accepted_key_names());
    std::string error;
    if (!check_key_names(names, &error)) fail(error);
    Attached attached(machine_path);
    if (clear) clear_keys();
    if (!names.empty() && !queue_keys(names, &error)) fail(machine_path + ": " + error);
    return 0;
}

int memory_command(const std::vector<std::string>& args, const std::string& machine_path) {
    if (args.empty()) {
        Attached attached(machine_path, pc98::LockMode::private_copy);
        write_out(describe_memory());
        return 0;
    }
    if (args.size() != 2 || args[0] != "--free") usage_error("memory takes no options but --free BYTES");
    std::string error;
    Attached attached(machine_path);
    if (!set_free_limit(args[1], &error)) fail(error);
    return 0;
}

int grcg_command(const std::vector<std::string>& args, const std::string& machine_path) {
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) usage_error("grcg takes on or off");
    Attached attached(machine_path);
    fit_grcg(args[0] == "on");
    return 0;
}

int tsr_command(const std::vector<std::string>& args, const std::string& machine_path) {
    if (args.empty() || args[0] != "palette-driver") usage_error("tsr knows one program: palette-driver");
    if (args.size() > 2 || (args.size() == 2 && args[1] != "--remove" && args[1] != "--dump"))
        usage_error("tsr palette-driver takes --remove or --dump");
    const std::string action = args.size() == 2 ? args[1] : "";
    Attached attached(machine_path, action == "--dump" ? pc98::LockMode::private_copy : pc98::LockMode::exclusive);
    std::string error, dump;
    bool done = action == "--remove" ? remove_palette_driver(&error)
              : action == "--dump"   ? dump_palette_driver(&dump, &error)
                                     : load_palette_driver(&error);
    if (!done) fail(machine_path + ": " + error);
    write_out(dump);
    return 0;
}

int monitor_command(const std::vector<std::string>& args, const std::string& machine_path) {
#if PC98_HAVE_MONITOR
    std::vector<std::string> words{"monitor"};
    words.insert(words.end(), args.begin(), args.end());
    words.push_back("--machine");
    words.push_back(machine_path);
    std::vector<char*> pointers;
    for (std::string& w : words) pointers.push_back(w.data());
    pointers.push_back(nullptr);
    return run_monitor(static_cast<int>(words.size()), pointers.data());
#else
    (void)args;
    (void)machine_path;
    fail("monitor: this pc98 is built without the window (SDL2 was not found)");
#endif
}

int run(int argc, char** argv) {
    std::vector<std::string> args;
    std::string machine_path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--machine") {
            if (i + 1 >= argc) usage_error("--machine wants a file");
            machine_path = argv[++i];
        } else if (a.starts_with("--machine=")) {
            machine_path = a.substr(std::strlen("--machine="));
        } else {
            args.push_back(a);
        }
    }
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        write_out(help_text);
        return 0;
    }
    if (!args.empty() && args[0] == "--version") {
        write_out(version_text);
        return 0;
    }
    if (args.empty()) usage_error("no command given");
    if (machine_path.empty()) machine_path = pc98::default_machine_path();

    const std::string command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // keys and monitor have a help of their own.
    if (command != "keys" && command != "monitor" && std::find(rest.begin(), rest.end(), "--help") != rest.end()) {
        write_out(help_text);
        return 0;
    }
    auto no_options = [&] {
        if (!rest.empty()) usage_error(command + " takes no options, not \"" + rest[0] + "\"");
    };
    if (command == "reset") {
        // --force makes the file afresh, also one too damaged to be opened.
        if (rest.size() == 1 && rest[0] == "--force") {
            pc98::remake_machine(machine_path);
            return 0;
        }
        no_options();
        Attached attached(machine_path);
        pc98::power_on();
        return 0;
    }
    if (command == "info") {
        no_options();
        Attached attached(machine_path, pc98::LockMode::private_copy);
        write_out(describe_machine(machine_path));
        return 0;
    }
    if (command == "screenshot") return screenshot(rest, machine_path);
    if (command == "export") return export_command(rest, machine_path);
    if (command == "import") return import_command(rest, machine_path);
    if (command == "keys") return keys_command(rest, machine_path);
    if (command == "memory") return memory_command(rest, machine_path);
    if (command == "grcg") return grcg_command(rest, machine_path);
    if (command == "tsr") return tsr_command(rest, machine_path);
    if (command == "monitor") return monitor_command(rest, machine_path);
    usage_error("unknown command \"" + command + "\"");
}

}  // namespace
}  // namespace pc98tool

int main(int argc, char** argv) {
    try {
        const int code = pc98tool::run(argc, argv);
        std::fflush(stdout);
        return code;
    } catch (const pc98tool::Failure& failure) {
        std::fprintf(stderr, "pc98: %s\n", failure.message.c_str());
        return failure.code;
    } catch (const pc98::MachineError& error) {
        std::fprintf(stderr, "pc98: %s\n", error.what());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pc98: %s\n", error.what());
        return 1;
    }
}
