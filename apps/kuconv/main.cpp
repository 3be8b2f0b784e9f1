// kuconv: converts Ku pictures to PNG and back, prints their header facts,
// and makes thumbnails. A client of libku for the format.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/ku.h"
#include "apps/kuconv/convert.h"
#include "apps/kuconv/text.h"
#include "host/output_file.h"

namespace kuconv {
namespace {

constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
// A batch of more files than this shows its progress on a terminal.
constexpr size_t progress_threshold = 4;

const char usage_text[] =
    "Usage: kuconv [OPTION]... IN OUT\n"
    "  or:  kuconv [OPTION]... -o DIR IN...\n"
    "  or:  kuconv --info [--json] FILE...\n"
    "  or:  kuconv --thumbnail SIZE IN OUT\n"
    "Convert Ku pictures of the NEC PC-9801 to PNG and PNG pictures to Ku files.\n"
    "The direction comes from the extensions: .Ku (in any case) and .png.\n"
    "\n"
    "  -o, --output-dir DIR     convert each IN into DIR, named after it with the\n"
    "                           other extension\n"
    "  -j, --jobs N             convert N files at a time (default: the number of\n"
    "                           processors)\n"
    "      --stretch            Ku to PNG: apply the pixel aspect to the picture\n"
    "                           (pixels doubled) for viewers that ignore pHYs\n"
    "      --colours 16|256     PNG to Ku: the number of colours of the Ku file\n"
    "                           (default: 16 for a palette of up to 16 entries,\n"
    "                           else 256)\n"
    "      --reduce [none|diffuse]\n"
    "                           PNG to Ku: reduce a PNG that is not indexed or has\n"
    "                           too many colours, without or with error diffusion\n"
    "                           (default none)\n"
    "      --info               print the size, colours, aspect, origin, palette\n"
    "                           and comment of each Ku FILE, one line each\n"
    "      --json               with --info: one JSON object per line\n"
    "      --thumbnail SIZE     a true-colour PNG of at most SIZE pixels on its\n"
    "                           longer side, the aspect applied\n"
    "      --help               show this help and exit\n"
    "      --version            show the version and exit\n"
    "\n"
    "A Ku file becomes an indexed PNG with the file's colour numbers and palette,\n"
    "its aspect as pHYs, its position as oFFs and its comment as an iTXt Comment\n"
    "in UTF-8; a PNG made so converts back to the same Ku file.\n"
    "\n"
    "Exit status: 0 when every file converted, 1 when any failed, 2 for a usage\n"
    "error.\n";

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "kuconv: %s\nTry 'kuconv --help' for more information.\n", printable(message).c_str());
    std::exit(exit_usage);
}

// Standard error shared by the workers: a progress line that messages
// clear and draw again.
class Reporter {
public:
    Reporter(size_t total, bool progress) : total_(total), progress_(progress) {}

    void message(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        clear_line();
        std::fprintf(stderr, "kuconv: %s\n", text.c_str());
        draw();
    }
    void done_one() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        draw();
    }
    void finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        clear_line();
        progress_ = false;
    }

private:
    void clear_line() {
        if (progress_ && drawn_) std::fputs("\r\033[K", stderr);
        drawn_ = false;
    }
    void draw() {
        if (!progress_) return;
        std::fprintf(stderr, "\r\033[Kkuconv: %zu of %zu files", done_, total_);
        std::fflush(stderr);
        drawn_ = true;
    }

    std::mutex mutex_;
    size_t total_;
    size_t done_ = 0;
    bool progress_;
    bool drawn_ = false;
};

struct Job {
    std::string in;
    std::string out;
    std::string problem;  // set when the job cannot run at all
};

Outcome run_job(const Job& job, const Options& options) {
    if (!job.problem.empty()) return Outcome{false, job.problem, {}};
    return kind_of(job.in) == Kind::ku ? ku_to_png(job.in, job.out, options) : png_to_ku(job.in, job.out, options);
}

int run_batch(const std::vector<Job>& jobs, const Options& options, unsigned threads) {
    Reporter reporter(jobs.size(), jobs.size() > progress_threshold && isatty(STDERR_FILENO));
    std::atomic<size_t> next{0};
    std::atomic<size_t> failed{0};
    auto work = [&] {
        for (size_t i; (i = next++) < jobs.size();) {
            const Outcome outcome = run_job(jobs[i], options);
            const std::string name = printable(jobs[i].in);
            for (const std::string& note : outcome.notes) reporter.message(name + ": " + printable(note));
            if (!outcome.ok) {
                reporter.message(name + ": " + printable(outcome.error));
                ++failed;
            }
            reporter.done_one();
        }
    };
    const size_t count = std::min<size_t>(threads, jobs.size());
    std::vector<std::thread> workers;
    for (size_t i = 1; i < count; ++i) workers.emplace_back(work);
    work();
    for (std::thread& t : workers) t.join();
    reporter.finish();
    if (failed > 0 && jobs.size() > 1)
        std::fprintf(stderr, "kuconv: %zu of %zu files failed\n", failed.load(), jobs.size());
    return failed > 0 ? exit_failed : 0;
}

int run_info(const std::vector<std::string>& files, bool json) {
    size_t failed = 0;
    for (const std::string& file : files) {
        std::string line;
        const Outcome outcome = describe(file, json, &line);
        if (outcome.ok) {
            std::printf("%s\n", line.c_str());
        } else {
            std::fflush(stdout);
            std::fprintf(stderr, "kuconv: %s: %s\n", printable(file).c_str(), printable(outcome.error).c_str());
            ++failed;
        }
    }
    if (failed > 0 && files.size() > 1)
        std::fprintf(stderr, "kuconv: %zu of %zu files failed\n", failed, files.size());
    return failed > 0 ? exit_failed : 0;
}

int positive_number(const std::string& option, const std::string& text, int most) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < 1 || v > most)
        usage_error(option + " takes a number from 1 to " + std::to_string(most) + ", not \"" + text + "\"");
    return static_cast<int>(v);
}

int run(int argc, char** argv) {
    Options options;
    std::string output_dir;
    bool have_output_dir = false;
    unsigned jobs = std::thread::hardware_concurrency();
    bool info = false, json = false;
    int thumbnail_size = 0;
    std::vector<std::string> names;
    bool options_done = false;

    auto value = [&](int& i, const std::string& option, const std::string& inline_value, bool has_inline) {
        if (has_inline) return inline_value;
        if (i + 1 >= argc) usage_error(option + " wants a value");
        return std::string(argv[++i]);
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (options_done || a.empty() || a[0] != '-' || a == "-") {
            names.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        std::string inline_value;
        bool has_inline = false;
        if (a.rfind("--", 0) == 0) {
            const size_t eq = a.find('=');
            if (eq != std::string::npos) {
                inline_value = a.substr(eq + 1);
                a = a.substr(0, eq);
                has_inline = true;
            }
        } else if (a.size() > 2) {
            // -oDIR, -j4
            inline_value = a.substr(2);
            a = a.substr(0, 2);
            has_inline = true;
        }
        if (a == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("kuconv 1.0 (libku %s)\n", ku_version());
            return 0;
        } else if (a == "-o" || a == "--output-dir") {
            output_dir = value(i, a, inline_value, has_inline);
            if (output_dir.empty()) usage_error(a + " wants a folder");
            have_output_dir = true;
        } else if (a == "-j" || a == "--jobs") {
            jobs = static_cast<unsigned>(positive_number(a, value(i, a, inline_value, has_inline), 1024));
        } else if (a == "--stretch" && !has_inline) {
            options.stretch = true;
        } else if (a == "--colours" || a == "--colors") {
            const std::string v = value(i, a, inline_value, has_inline);
            if (v != "16" && v != "256") usage_error(a + " takes 16 or 256, not \"" + v + "\"");
            options.colours = std::stoi(v);
        } else if (a == "--reduce") {
            // The method is optional: taken when it follows as none or diffuse.
            std::string v = has_inline ? inline_value : "none";
            if (!has_inline && i + 1 < argc && (std::string(argv[i + 1]) == "none" || std::string(argv[i + 1]) == "diffuse"))
                v = argv[++i];
            if (v == "none") options.reduce = Reduce::none;
            else if (v == "diffuse") options.reduce = Reduce::diffuse;
            else usage_error("--reduce takes none or diffuse, not \"" + v + "\"");
        } else if (a == "--info" && !has_inline) {
            info = true;
        } else if (a == "--json" && !has_inline) {
            json = true;
        } else if (a == "--thumbnail") {
            thumbnail_size = positive_number(a, value(i, a, inline_value, has_inline), 65535);
        } else {
            usage_error("unknown option \"" + std::string(argv[i]) + "\"");
        }
    }
    if (jobs == 0) jobs = 1;

    if (json && !info) usage_error("--json goes with --info");
    if (info) {
        if (have_output_dir || thumbnail_size) usage_error("--info takes only names of Ku files");
        if (names.empty()) usage_error("--info wants the names of Ku files");
        return run_info(names, json);
    }
    host::remove_temporaries_on_interrupt();
    if (thumbnail_size) {
        if (have_output_dir || names.size() != 2) usage_error("--thumbnail wants SIZE, IN and OUT");
        const Outcome outcome = thumbnail(names[0], names[1], thumbnail_size);
        for (const std::string& note : outcome.notes)
            std::fprintf(stderr, "kuconv: %s: %s\n", printable(names[0]).c_str(), printable(note).c_str());
        if (!outcome.ok) {
            std::fprintf(stderr, "kuconv: %s: %s\n", printable(names[0]).c_str(), printable(outcome.error).c_str());
            return exit_failed;
        }
        return 0;
    }

    std::vector<Job> batch;
    if (!have_output_dir) {
        if (names.size() != 2) usage_error(names.empty() ? "no files given" : "give IN and OUT, or -o DIR and the inputs");
        const Kind in = kind_of(names[0]), out = kind_of(names[1]);
        if (in == Kind::unknown)
            usage_error("\"" + names[0] + "\" is neither a .Ku nor a .png name, so the direction is unknown");
        if (out == Kind::unknown || out == in)
            usage_error("the output of \"" + names[0] + "\" must be named ." + (in == Kind::ku ? "png" : "Ku"));
        batch.push_back({names[0], names[1], ""});
    } else {
        if (names.empty()) usage_error("-o wants the names of the files to convert");
        struct stat st {};
        const bool found = stat(output_dir.c_str(), &st) == 0;
        if (!found || !S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "kuconv: %s: %s\n", printable(output_dir).c_str(),
                         found ? "not a folder" : std::strerror(errno));
            return exit_failed;
        }
        // Two inputs that would give the same output: the later ones fail
        // rather than overwrite the first one's picture.
        std::map<std::string, std::string> taken;
        for (const std::string& name : names) {
            Job job{name, "", ""};
            const Kind kind = kind_of(name);
            const size_t slash = name.rfind('/');
            const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
            if (kind == Kind::unknown) {
                job.problem = "neither a .Ku nor a .png name";
            } else {
                job.out = output_dir + "/" + converted_name(base, kind);
                auto [it, fresh] = taken.emplace(job.out, name);
                if (!fresh) job.problem = "converts to the same name as \"" + it->second + "\"; not converted";
            }
            batch.push_back(job);
        }
    }
    return run_batch(batch, options, jobs);
}

}  // namespace
}  // namespace kuconv

int main(int argc, char** argv) { return kuconv::run(argc, argv); }
