// SPDX-License-Identifier: MIT
// pc98: the command line of the machine tool. A command that changes the
// machine holds its exclusive lock while it works, so it never meets a
// program run half-way. A command that only looks (screenshot, export, info,
// memory, tsr --dump) works on a copy read without the lock, as the window
// reads the screen, so that it never waits for a program that waits for a key.
#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "apps/pc98/machine_tool.h"
#include "host/output_file.h"
#include "host/printable.h"
#include "apps/pc98/render.h"
#include "host/command_line.h"
#include "imaging/options.h"

#if PC98_HAVE_MONITOR
#include "apps/pc98/monitor/monitor.h"
#endif

namespace pc98tool {
namespace {

// KU98_VERSION has to be a string literal macro: the preprocessor leaves it between two literals,
// and the three join into one only on that condition.
constexpr const char* version_text = "pc98 " KU98_VERSION ", the machine tool of Ku98\n";

// Doubles as the answer of every command that passes no help text of its own to parse_command;
// keys and monitor pass theirs. A command added to the table below needs its lines here by hand,
// as nothing ties the two together.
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
    "  import IN [--page N] [--exact] [--reduce[=DITHER] [--dither DITHER] [--palette P]\n"
    "            [--colours N] [--aspect 4:3] [--fit [--tall]]] [--rgb NAME]\n"
    "                               a picture (PNG, JPEG, WebP, GIF, BMP, TIFF) of up to 16\n"
    "                               colours, at most 640 x 800, into the planes and palette\n"
    "                               registers; lines 400-799 go to page 1 unless --page is\n"
    "                               given. An emulator's screenshot (1x, 2x, 3x, or 200\n"
    "                               lines doubled; levels x17 or x16) comes back exactly\n"
    "                               (--exact: or an error saying why not). --reduce takes\n"
    "                               any picture: DITHER none, diffuse, ordered[=2|4|8] or\n"
    "                               compact (default: none for few colours, else diffuse);\n"
    "                               --palette default, digital8 or a .rgb, .gpl, .pal or\n"
    "                               PNG file; --colours N at most N colours; --aspect 4:3\n"
    "                               for a 4:3 monitor; --fit scales a larger one down to\n"
    "                               fit 640 x 400 first, the rest black (--tall: 640 x 800,\n"
    "                               both pages); the palette also goes to the resident\n"
    "                               palette driver, and --rgb writes it as NAME.rgb, where\n"
    "                               `ku98 /s NAME` finds it\n"
    "  keys [--clear] KEY...        queue keys: up, down, kp8, kp2, ins, del, esc, return\n"
    "                               (or enter), esc-held, or a single character; they carry\n"
    "                               over to the next run until read (--clear empties first)\n"
    "  memory [--free BYTES|all]    show conventional memory, or limit what a run finds free\n"
    "  grcg on|off                  fit or remove the graphic charger\n"
    "  tsr palette-driver [--remove|--dump]\n"
    "                               load, unload or show a resident palette driver block\n"
    "  mount [DRIVE: IMAGE]         make the first FAT volume of a disk image a DOS drive\n"
    "                               (ku98 A:NAME reads it, ku98 /s A:NEW adds to it); alone,\n"
    "                               list the mounts\n"
    "  unmount DRIVE:               end a mount: the drive names the current folder again\n"
    "  info                         the machine's state in words\n"
    "  monitor [--scale N] [--4:3] [--scan-lines]\n"
    "                               a window showing the screen live, keys to the machine\n"
    "  --help, --version\n";

// Ends a command from any depth: main prints the message after "pc98: " and returns code as the
// exit status. The code is 2 for a command line that is wrong and 1 for work that failed. It does
// not derive from std::exception, so it needs the catch clause of its own in main.
struct Failure {
    int code;
    std::string message;
};

// Being noreturn, it lets callers use names[0] or a checked value straight after a test, with no
// return in between.
[[noreturn]] void usage_error(const std::string& message) {
    throw Failure{2, message + " (pc98 --help lists the commands)"};
}

[[noreturn]] void fail(const std::string& message) { throw Failure{1, message}; }

// --help of a command: the text it answers with.
struct Help {
    // Not owned. The texts thrown here are string constants that last as long as the program, so
    // the pointer is still good after unwinding.
    const char* text;
};

// A command's options, and the ones every command takes (--machine FILE,
// --help), applied to the table; gives back the command's other words. With
// stop_at_command, the parse of the words before the command: it ends at the
// command, given back with its words unparsed.
std::vector<std::string> parse_command(host::OptionTable table, const std::vector<std::string>& args,
                                       std::string* machine, const char* help = help_text,
                                       bool stop_at_command = false) {
    // The table is a copy, so the two shared options never reach the caller's own table. The
    // handlers write through pointers and references into the caller's variables, which must
    // therefore be alive while this function runs.
    table.push_back({{"machine"}, 0, host::Takes::value, "FILE", "the machine file",
                     [machine](const std::string& used, const std::string& value) {
                         // An empty value is refused because machine_file takes an empty string to
                         // mean that no file was named, and would quietly fall back to the usual
                         // one.
                         if (value.empty()) throw host::UsageError(used + " wants a file");
                         *machine = value;
                     }});
    // Throwing leaves the parse at once, so words after --help are not looked at. Help is no
    // UsageError, so the catch below lets it through to run, which prints the text and gives
    // status 0. Commands parse before they attach, so help never touches a machine file.
    table.push_back({{"help"}, 'h', host::Takes::nothing, "", "show the help and exit",
                     [help](const std::string&, const std::string&) { throw Help{help}; }});
    try {
        return host::parse_options(table, args, stop_at_command);
    } catch (const host::UsageError& error) {
        // Turns the parser's error into a Failure with code 2, so a bad option ends like the other
        // usage errors.
        usage_error(error.what());
    }
}

// The machine file the command line names, else the usual one.
std::string machine_file(const std::string& given) {
    return given.empty() ? pc98::default_machine_path() : given;
}

// The one name a command wants, or a usage error.
const std::string& one_name(const std::vector<std::string>& names, const std::string& command,
                            const std::string& wanted) {
    // This test comes first because names[0] below needs at least one word. With two or more, the
    // first surplus word is the one quoted in the message.
    if (names.empty()) usage_error(command + " wants " + wanted);
    if (names.size() > 1) usage_error(command + ": unexpected \"" + names[1] + "\"");
    // The reference points into the caller's vector. Callers that pass the temporary result of
    // parse_command must copy the string in the same statement, as screenshot, export and import
    // do; a kept reference would dangle.
    return names[0];
}

// Holds the machine attached for one command: with the lock, or as a copy
// for a command that only looks, which then never waits for a program.
struct Attached {
    // When attach_machine throws, the object was never built and the destructor does not run, so
    // detaching is only done for a machine that was attached.
    explicit Attached(const std::string& path, pc98::LockMode mode = pc98::LockMode::exclusive) {
        pc98::attach_machine(path, mode);
    }
    // Runs on return and also when fail throws while the machine is attached, since main catches
    // the Failure and the stack unwinds on the way there.
    ~Attached() { pc98::detach_machine(); }
    // A copy would detach the same machine a second time.
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
};

// Writes *page only when --page is given, so the value the caller starts with is the default: 0 in
// export_command, and whatever ImportOptions starts with in import, where a negative page stands
// for "not given".
host::Option page_option(int* page) {
    return {{"page"}, 0, host::Takes::value, "N", "page 0 or 1",
            [page](const std::string& used, const std::string& value) {
                *page = static_cast<int>(host::one_of(used, value, {"0", "1"}));
            }};
}

// Writes by length and adds no newline; the texts bring their own. An empty text writes nothing,
// which tsr_command relies on.
void write_out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// machine arrives holding the file named before the command, or empty. It is a copy that the
// command's own --machine may overwrite, so in "pc98 --machine a screenshot --machine b OUT.png"
// the file b is used.
int screenshot(const std::vector<std::string>& args, std::string machine) {
    RenderOptions options;
    host::OptionTable table;
    add_render_options(table, options, &options.scale);
    const std::string out = one_name(parse_command(table, args, &machine), "screenshot",
                                     "the name of the PNG to write");
    host::remove_temporaries_on_interrupt();
    Attached attached(machine_file(machine), pc98::LockMode::private_copy);
    const imaging::RgbImage image = render_screen(pc98::machine(), options);
    std::string error;
    // The writer's error is put after the file name here, while export_command passes on the error
    // of export_page as it is.
    if (!imaging::write_rgb_png(out, image, &error)) fail(out + ": " + error);
    return 0;
}

int export_command(const std::vector<std::string>& args, std::string machine) {
    int page = 0;
    const std::string out = one_name(parse_command({page_option(&page)}, args, &machine), "export",
                                     "the name of the PNG to write");
    host::remove_temporaries_on_interrupt();
    Attached attached(machine_file(machine), pc98::LockMode::private_copy);
    std::string error;
    if (!export_page(out, page, &error)) fail(error);
    return 0;
}

// The handlers keep references to options and reduction, so both must outlive the returned table
// and its parse. import_command declares them before it builds the table.
host::OptionTable import_table(ImportOptions& options, imaging::ReduceChoice& reduction) {
    host::OptionTable table{page_option(&options.page)};
    imaging::add_reduce_options(table, reduction, 16);
    table.push_back({{"fit"}, 0, host::Takes::nothing, "", "scale a larger picture down to fit the screen",
                     [&options](const std::string&, const std::string&) { options.fit = true; }});
    table.push_back({{"tall"}, 0, host::Takes::nothing, "", "with --fit: 640 x 800, both pages",
                     [&options](const std::string&, const std::string&) { options.tall = true; }});
    table.push_back({{"rgb"}, 0, host::Takes::value, "NAME", "write the palette as NAME.rgb too",
                     [&options](const std::string& used, const std::string& value) {
                         // An empty rgb_name means that --rgb was not given, so an empty name
                         // cannot be let in as a value.
                         if (value.empty()) throw host::UsageError(used + " wants a name");
                         options.rgb_name = value;
                     }});
    return table;
}

int import_command(const std::vector<std::string>& args, std::string machine) {
    ImportOptions options;
    imaging::ReduceChoice reduction;
    const std::string in = one_name(parse_command(import_table(options, reduction), args, &machine), "import",
                                    "the name of the PNG to read");
    try {
        // This check runs outside parse_command, whose catch would have turned a UsageError into a
        // usage failure, so the same translation is repeated here.
        imaging::check_reduce_options(reduction);
    } catch (const host::UsageError& error) {
        usage_error(error.what());
    }
    // The rules between options are checked once the whole line is parsed, so the order in which
    // they were typed does not matter: "--tall --fit --reduce" passes like "--reduce --fit
    // --tall".
    if (options.fit && !reduction.reduce) usage_error("--fit goes with --reduce (a scaled picture has new colours)");
    if (options.tall && !options.fit) usage_error("--tall goes with --fit");
    // A page of 0 or more can only come from --page once the default is negative, so "--tall
    // --page 0" is refused as well, although 0 is the first page.
    if (options.tall && options.page >= 0) usage_error("--tall fills both pages: it goes with no --page");
    // Zero colours counts as "not given"; only a positive number asks for --reduce.
    if (reduction.colours > 0 && !reduction.reduce) usage_error("--colours goes with --reduce");
    std::string palette_error;
    // Loaded before the machine is attached, so an unreadable palette file ends the command
    // without taking the lock or changing the machine. It is a failure of the work, status 1, and
    // not of the command line.
    if (!imaging::load_reduce_palette(reduction, &palette_error)) fail(palette_error);
    // Copied only after the check and the load, so that what they leave in reduction goes along.
    // Changes made to reduction after this line would not reach import_picture.
    options.reduction = reduction;
    // Only --rgb makes import write a file besides the machine, so the clean-up is set up for that
    // case alone.
    if (!options.rgb_name.empty()) host::remove_temporaries_on_interrupt();
    Attached attached(machine_file(machine));
    std::string error;
    std::vector<std::string> notes;
    if (!import_picture(in, options, &error, &notes)) fail(error);
    // Notes go to stderr and leave the status at 0: the import has succeeded by then. After a
    // failure they are not printed.
    for (const std::string& note : notes) std::fprintf(stderr, "pc98: note: %s\n", host::printable(note).c_str());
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

int keys_command(const std::vector<std::string>& args, std::string machine) {
    bool clear = false;
    const host::OptionTable table{{{"clear"}, 0, host::Takes::nothing, "", "empty the key buffer first",
                                   [&clear](const std::string&, const std::string&) { clear = true; }}};
    const std::vector<std::string> names = parse_command(table, args, &machine, keys_help_text);
    // No key at all is accepted with --clear, which then only empties the buffer.
    if (names.empty() && !clear) usage_error("keys wants at least one key: " + accepted_key_names());
    std::string error;
    // All names are checked before the machine is attached and before --clear acts. With "keys
    // --clear up foo" the bad name foo ends the command while the buffer still holds its old keys.
    if (!check_key_names(names, &error)) fail(error);
    const std::string path = machine_file(machine);
    Attached attached(path);
    // Clearing comes first, so the new keys survive it and find the room it made. If queue_keys
    // then fails, the clearing has already been done.
    if (clear) clear_keys();
    if (!names.empty() && !queue_keys(names, &error)) fail(path + ": " + error);
    return 0;
}

int memory_command(const std::vector<std::string>& args, std::string machine) {
    std::string free_limit;
    // Kept apart from free_limit so that --free with an empty value still counts as given and goes
    // to set_free_limit, instead of showing the memory as if --free were absent.
    bool limit_given = false;
    const host::OptionTable table{{{"free"}, 0, host::Takes::value, "BYTES|all", "limit what a run finds free",
                                   [&](const std::string&, const std::string& value) {
                                       free_limit = value;
                                       limit_given = true;
                                   }}};
    const std::vector<std::string> names = parse_command(table, args, &machine);
    if (!names.empty()) usage_error("memory takes no options but --free BYTES");
    // Showing works on a private copy; only setting a limit, further down, takes the exclusive
    // lock.
    if (!limit_given) {
        Attached attached(machine_file(machine), pc98::LockMode::private_copy);
        write_out(describe_memory());
        return 0;
    }
    std::string error;
    Attached attached(machine_file(machine));
    if (!set_free_limit(free_limit, &error)) fail(error);
    return 0;
}

int grcg_command(const std::vector<std::string>& args, std::string machine) {
    // The empty table still understands --machine and --help, which parse_command adds.
    const std::vector<std::string> names = parse_command({}, args, &machine);
    // The count is tested first, so names[0] is read only when it exists. The words must be in
    // lower case: "ON" is refused.
    if (names.size() != 1 || (names[0] != "on" && names[0] != "off")) usage_error("grcg takes on or off");
    Attached attached(machine_file(machine));
    fit_grcg(names[0] == "on");
    return 0;
}

int tsr_command(const std::vector<std::string>& args, std::string machine) {
    std::string action;
    // Shared by both options. The same one twice is harmless, but --remove together with --dump is
    // an error. It is thrown during the parse, so parse_command reports it as a usage error. The
    // option word itself is kept, and the choices below compare it with its dashes; an empty
    // action means load.
    const auto set_action = [&action](const std::string& used, const std::string&) {
        if (!action.empty() && action != used) throw host::UsageError("tsr palette-driver takes --remove or --dump");
        action = used;
    };
    const host::OptionTable table{{{"remove"}, 0, host::Takes::nothing, "", "unload the driver", set_action},
                                  {{"dump"}, 0, host::Takes::nothing, "", "show the driver's data", set_action}};
    const std::vector<std::string> names = parse_command(table, args, &machine);
    if (names.empty() || names[0] != "palette-driver") usage_error("tsr knows one program: palette-driver");
    if (names.size() > 1) usage_error("tsr palette-driver takes --remove or --dump");
    const std::string path = machine_file(machine);
    // The mode follows the action: a dump only reads, while loading and removing change the
    // machine and need the lock.
    Attached attached(path, action == "--dump" ? pc98::LockMode::private_copy : pc98::LockMode::exclusive);
    std::string error, dump;
    bool done = action == "--remove" ? remove_palette_driver(&error)
              : action == "--dump"   ? dump_palette_driver(&dump, &error)
                                     : load_palette_driver(&error);
    if (!done) fail(path + ": " + error);
    // dump is filled only by --dump; after loading or removing it is empty and this prints
    // nothing.
    write_out(dump);
    return 0;
}

int reset_command(const std::vector<std::string>& args, std::string machine) {
    bool force = false;
    const host::OptionTable table{{{"force"}, 0, host::Takes::nothing, "", "make the file afresh",
                                   [&force](const std::string&, const std::string&) { force = true; }}};
    const std::vector<std::string> names = parse_command(table, args, &machine);
    if (!names.empty()) usage_error("reset takes no options but --force, not \"" + names[0] + "\"");
    // --force makes the file afresh, also one too damaged to be opened.
    if (force) {
        pc98::remake_machine(machine_file(machine));
        return 0;
    }
    // power_on takes no path and works on the machine attached here, so this line has to come
    // first.
    Attached attached(machine_file(machine));
    pc98::power_on();
    return 0;
}

// "A:" (or "a:"): the drive letter in upper case, or 0.
char drive_word(const std::string& word) {
    // The size test guards word[1]. "A", "AB:" and an empty word all give 0.
    if (word.size() != 2 || word[1] != ':') return 0;
    char c = word[0];
    // For "b:", 'b' - 'a' is 1, and 1 + 'A' is 'B'. A character that is no letter, as in "1:",
    // stays as it is and fails the range test below.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return c >= 'A' && c <= 'Z' ? c : 0;
}

// Empty when nothing is mounted: mount then prints nothing, while info puts "mounts: none" in its
// place. Both callers attach the machine before they call it.
std::string mounts_text() {
    std::string text;
    for (const auto& [letter, image] : pc98::mounted_drives())
        text += std::string(1, letter) + ": " + host::printable(image) + "\n";
    return text;
}

int mount_command(const std::vector<std::string>& args, std::string machine) {
    const std::vector<std::string> names = parse_command({}, args, &machine);
    if (names.empty()) {
        Attached attached(machine_file(machine), pc98::LockMode::private_copy);
        write_out(mounts_text());
        return 0;
    }
    // A drive without an image, as in "mount A:", ends here too; the list is shown only when no
    // words are given.
    if (names.size() != 2) usage_error("mount takes a drive and an image, as in: mount A: disk.hdm");
    const char letter = drive_word(names[0]);
    if (letter == 0) usage_error("\"" + names[0] + "\" is no drive (A: to Z:)");
    char resolved[PATH_MAX];
    // Stores the absolute path with symbolic links resolved, so that a later run started in
    // another folder still means the same image. It also fails for a file that does not exist,
    // before the lock is taken. PATH_MAX is the buffer size realpath requires.
    if (realpath(names[1].c_str(), resolved) == nullptr)
        fail("cannot mount " + names[1] + ": " + std::strerror(errno));
    Attached attached(machine_file(machine));
    std::string error;
    if (!pc98::mount_drive(letter, resolved, &error)) fail(error);
    return 0;
}

int unmount_command(const std::vector<std::string>& args, std::string machine) {
    const std::vector<std::string> names = parse_command({}, args, &machine);
    if (names.size() != 1) usage_error("unmount takes a drive, as in: unmount A:");
    const char letter = drive_word(names[0]);
    if (letter == 0) usage_error("\"" + names[0] + "\" is no drive (A: to Z:)");
    Attached attached(machine_file(machine));
    // unmount_drive gives no reason, only false, so this command words the message itself.
    if (!pc98::unmount_drive(letter)) fail(std::string("drive ") + letter + ": is not mounted");
    return 0;
}

int info_command(const std::vector<std::string>& args, std::string machine) {
    const std::vector<std::string> names = parse_command({}, args, &machine);
    if (!names.empty()) usage_error("info takes no options, not \"" + names[0] + "\"");
    const std::string path = machine_file(machine);
    Attached attached(path, pc98::LockMode::private_copy);
    write_out(describe_machine(path));
    // Read while the same private copy is attached, so the mounts and the description above show
    // the machine at one moment.
    const std::string mounts = mounts_text();
    write_out(mounts.empty() ? "mounts: none\n" : "mounts:\n" + mounts);
    return 0;
}

// No Attached here: run_monitor maps the file itself, without the lock, and holds it until the
// window closes. Its result becomes the exit status, 0 after the window is closed and 1 when it
// could not be opened.
int monitor_command(const std::vector<std::string>& args, std::string machine) {
#if PC98_HAVE_MONITOR
    MonitorOptions options;
    host::OptionTable table;
    // --scale goes to options.scale and not into options.render, because it only sets the size the
    // window opens at. The render scale is worked out afresh each frame from the window's current
    // size. A scale of 0 lets open_window choose 2 if the desktop has room, else 1.
    add_render_options(table, options.render, &options.scale);
    const std::vector<std::string> names = parse_command(table, args, &machine, monitor_help_text);
    if (!names.empty()) usage_error("monitor: unexpected \"" + names[0] + "\"");
    return run_monitor(options, machine_file(machine));
#else
    (void)args;
    (void)machine;
    // fail does not return, so this branch needs no return value. It comes before any parsing, so
    // "monitor --help" gets this message too.
    fail("monitor: this pc98 is built without the window (SDL2 was not found)");
#endif
}

using Command = int (*)(const std::vector<std::string>&, std::string);

// run searches this table from the top for an exact, case-sensitive match. Each entry takes the
// words after the command name and the machine file given before it.
const struct {
    const char* name;
    Command run;
} commands[] = {
    {"reset", reset_command},   {"info", info_command},     {"screenshot", screenshot},
    {"export", export_command}, {"import", import_command}, {"keys", keys_command},
    {"memory", memory_command}, {"grcg", grcg_command},     {"tsr", tsr_command},
    {"monitor", monitor_command}, {"mount", mount_command},     {"unmount", unmount_command},
};

int run(int argc, char** argv) {
    std::string machine;
    bool version = false;
    // The options before the command; the command reads its own.
    const host::OptionTable table{{{"version"}, 0, host::Takes::nothing, "", "show the version and exit",
                                   [&version](const std::string&, const std::string&) { version = true; }}};
    try {
        // Stops at the first word that is no option, so the options after the command are left for
        // its own table; "--scale", for one, would be unknown here.
        const std::vector<std::string> words = parse_command(table, host::arguments(argc, argv), &machine, help_text, true);
        // Tested after the parse, so a --help beside --version wins by its throw, and a command
        // after --version is not run.
        if (version) {
            write_out(version_text);
            return 0;
        }
        if (words.empty()) usage_error("no command given");
        // words is not empty here, since usage_error above does not return, so begin() + 1 is
        // valid; for a command alone, rest is empty.
        const std::vector<std::string> rest(words.begin() + 1, words.end());
        for (const auto& command : commands)
            if (words[0] == command.name) return command.run(rest, machine);
        usage_error("unknown command \"" + words[0] + "\"");
    } catch (const Help& help) {
        // The try block also spans command.run, so the --help of a command arrives here with that
        // command's text.
        write_out(help.text);
        return 0;
    }
}

}  // namespace
}  // namespace pc98tool

int main(int argc, char** argv) {
    try {
        const int code = pc98tool::run(argc, argv);
        std::fflush(stdout);
        return code;
    } catch (const pc98tool::Failure& failure) {
        // Messages can quote file names and words from the command line, so they pass through
        // printable before they reach the terminal.
        std::fprintf(stderr, "pc98: %s\n", host::printable(failure.message).c_str());
        return failure.code;
    } catch (const pc98::MachineError& error) {
        // Commands do not catch MachineError themselves, so a machine file that cannot be attached
        // ends here with status 1.
        std::fprintf(stderr, "pc98: %s\n", host::printable(error.what()).c_str());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pc98: %s\n", host::printable(error.what()).c_str());
        return 1;
    }
}
