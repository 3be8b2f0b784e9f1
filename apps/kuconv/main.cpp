// SPDX-License-Identifier: MIT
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
#include "apps/kuconv/containers.h"
#include "apps/kuconv/convert.h"
#include "apps/kuconv/reporter.h"
#include "apps/kuconv/text.h"
#include "host/command_line.h"
#include "host/output_file.h"
#include "imaging/options.h"

namespace kuconv {
namespace {

// Reads the command line, settles which one of kuconv's jobs it asks for, and turns the result
// into an exit status. run builds an option table whose handlers write into one Settings, and
// hands the remaining names to run_settings, which checks the combinations and picks the mode. A
// plain conversion is first planned as a list of jobs, then worked off by threads that share an
// index, a failure count and the Reporter. Usage mistakes travel as host::UsageError, and --help
// and --version as a thrown Answer, both caught in run; the failure of a single file is printed
// and counted instead.
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
// A batch of more files than this shows its progress on a terminal.
constexpr size_t progress_threshold = 4;
// The names a picture to convert to a Ku file may have, for the messages.
constexpr const char* picture_extensions = ".png, .jpg, .webp, .gif, .bmp, .tif";

const char usage_head[] =
    "Usage: kuconv [OPTION]... IN OUT\n"
    "  or:  kuconv [OPTION]... -o DIR IN...\n"
    "  or:  kuconv --info [--json] FILE...\n"
    "  or:  kuconv --thumbnail SIZE IN OUT\n"
    "  or:  kuconv --list [--json] CONTAINER...\n"
    "  or:  kuconv [--extract] -o DIR CONTAINER...\n"
    "  or:  kuconv --into IMAGE FILE...\n"
    "  or:  kuconv --new-disk 2HD|2DD|1.44M IMAGE\n"
    "Convert Ku pictures of the NEC PC-9801 to PNG, and PNG, JPEG, WebP, GIF, BMP\n"
    "and TIFF pictures to Ku files. The direction comes from the extensions (in\n"
    "any case): .Ku, .png, .jpg or .jpeg, .webp, .gif, .bmp, .tif or .tiff.\n"
    "\n";

const char usage_tail[] =
    "\n"
    "A Ku file becomes an indexed PNG with the file's colour numbers and palette,\n"
    "its aspect as pHYs, its position as oFFs and its comment as an iTXt Comment\n"
    "in UTF-8; a PNG made so converts back to the same Ku file.\n"
    "\n"
    "A CONTAINER is a PC-98 disk image (raw, FDI, HDI, NHD, THD, HDD, SLH, D88,\n"
    "NFD, FDD, DCP, DIP), a FAT volume, or an archive (LZH, ZIP, tar, ISO 9660,\n"
    "...), told by its content; containers inside it are opened too. -o DIR\n"
    "writes each Ku picture in it to DIR/CONTAINER/FOLDERS/NAME.png. Wherever a\n"
    "file is taken, CONTAINER//PATH names one member (and CONTAINER//PATH//PATH\n"
    "one inside a container in it).\n"
    "\n"
    "Exit status: 0 when every file converted, 1 when any failed, 2 for a usage\n"
    "error.\n";

// What the command line asked for.
struct Settings {
    Options options;
    // Filled by the handlers of the reduce options. run_settings checks it, loads its palette and
    // only then copies it into options.reduction, which is the one the conversions read.
    imaging::ReduceChoice reduction;
    std::string output_dir;
    // An empty -o value is refused, so output_dir is not empty when this is true.
    bool have_output_dir = false;
    // The standard library may answer 0 when it cannot tell the number of processors; run_settings
    // turns that into 1.
    unsigned jobs = std::thread::hardware_concurrency();
    bool info = false;
    bool json = false;
    // 0 means that no thumbnail was asked for. The option accepts 1 to 65535, so a given size is
    // never taken for it.
    int thumbnail_size = 0;
    ContainerSettings containers;
};

// --help and --version end the parse with their answer.
enum class Answer { help, version };

// The handlers keep a reference to s, so the Settings must outlive the table and stay where it is.
// Each handler sees just its own option; checks that involve two options wait for run_settings,
// when all of them have been read.
host::OptionTable option_table(Settings& s) {
    using host::Takes;
    host::OptionTable table{
        {{"output-dir"}, 'o', Takes::value, "DIR", "convert each IN into DIR, named after it with the\nother extension",
         [&s](const std::string& used, const std::string& value) {
             if (value.empty()) throw host::UsageError(used + " wants a folder");
             s.output_dir = value;
             s.have_output_dir = true;
         }},
        {{"jobs"}, 'j', Takes::value, "N", "convert N files at a time (default: the number of\nprocessors)",
         [&s](const std::string& used, const std::string& value) {
             s.jobs = static_cast<unsigned>(host::whole_number(used, value, 1, 1024));
         }},
        {{"stretch"}, 0, Takes::nothing, "",
         "Ku to PNG: apply the pixel aspect to the picture\n(pixels doubled) for viewers that ignore pHYs",
         [&s](const std::string&, const std::string&) { s.options.stretch = true; }},
        {{"smallest"}, 0, Takes::nothing, "",
         "to Ku: the smallest file the library finds (a\nshortest path over the codes), rather than the\none ku98 /s writes for the same pixels",
         [&s](const std::string&, const std::string&) { s.options.smallest = true; }},
    };
    imaging::add_reduce_options(table, s.reduction, 256);
    const host::OptionTable rest{
        {{"info"}, 0, Takes::nothing, "",
         "print the size, colours, aspect, origin, palette\nand comment of each Ku FILE, one line each",
         [&s](const std::string&, const std::string&) { s.info = true; }},
        {{"json"}, 0, Takes::nothing, "", "with --info or --list: one JSON object per line",
         [&s](const std::string&, const std::string&) { s.json = true; }},
        {{"thumbnail"}, 0, Takes::value, "SIZE",
         "a true-colour PNG of at most SIZE pixels on its\nlonger side, the aspect applied",
         [&s](const std::string& used, const std::string& value) {
             s.thumbnail_size = host::whole_number(used, value, 1, 65535);
         }},
    };
    // A piece of its own so that it can be added after the container options. Both handlers throw,
    // which leaves the parser before run_settings is called, so the answer comes even when no file
    // is named.
    const host::OptionTable last{
        {{"help"}, 0, Takes::nothing, "", "show this help and exit",
         [](const std::string&, const std::string&) { throw Answer::help; }},
        {{"version"}, 0, Takes::nothing, "", "show the version and exit",
         [](const std::string&, const std::string&) { throw Answer::version; }},
    };
    table.insert(table.end(), rest.begin(), rest.end());
    add_container_options(table, s.containers);
    table.insert(table.end(), last.begin(), last.end());
    return table;
}

// One input of a batch. A job that cannot run stays in the list with its problem set, so it is
// reported and counted as a failure like the others; its out may then be empty.
struct Job {
    std::string in;
    std::string out;
    std::string problem;  // set when the job cannot run at all
};

// An output that is the input under another name (a symbolic or a hard
// link) would put the converted picture in place of the one being read.
bool is_the_input(const std::string& in, const std::string& out) {
    // stat follows symbolic links, so device and inode are those of the file finally reached, and
    // two names of one file compare equal. An output that does not exist yet makes stat fail,
    // which gives false.
    struct stat a {}, b {};
    return stat(in.c_str(), &a) == 0 && stat(out.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Outcome the_input_refused(const std::string& in, const std::string& out) {
    return Outcome{false, "cannot write " + out + ": it is the input file " + in + " (a link to it)", {}};
}

// The problem is looked at first because such a job may have no output name. Every kind other than
// Ku goes to png_to_ku, a .jpg as well as a .png; plan_batch lets no unknown kind through without
// a problem or an exception.
Outcome run_job(const Job& job, const Options& options) {
    if (!job.problem.empty()) return Outcome{false, job.problem, {}};
    if (is_the_input(job.in, job.out)) return the_input_refused(job.in, job.out);
    return kind_of(job.in) == Kind::ku ? ku_to_png(job.in, job.out, options) : png_to_ku(job.in, job.out, options);
}

// Works the jobs off on up to threads threads, the calling one included. A failed job does not
// stop the rest, but one is enough for exit_failed.
int run_batch(const std::vector<Job>& jobs, const Options& options, unsigned threads) {
    // Progress needs both a long batch and a terminal: 4 files show none, 5 do, and a redirected
    // standard error gets no control sequences.
    Reporter reporter(jobs.size(), jobs.size() > progress_threshold && isatty(STDERR_FILENO), "files");
    std::atomic<size_t> next{0};
    std::atomic<size_t> failed{0};
    auto work = [&] {
        // Taking and raising the counter is one atomic step, so no two workers get the same job. A
        // worker ends when it draws an index past the list: with 3 jobs and 2 threads the counter
        // finishes at 5.
        for (size_t i; (i = next++) < jobs.size();) {
            const Outcome outcome = run_job(jobs[i], options);
            const std::string name = printable(jobs[i].in);
            for (const std::string& note : outcome.notes) reporter.message(name + ": " + printable(note));
            if (!outcome.ok) {
                reporter.message(name + ": " + printable(outcome.error));
                ++failed;
            }
            // Counted for failed jobs too, so that the progress line reaches the total.
            reporter.done_one();
        }
    };
    // With 8 threads allowed and 3 jobs the count is 3, of which the loop below starts two and
    // this thread is the third. With no jobs it is 0, none is started and work returns at once.
    const size_t count = std::min<size_t>(threads, jobs.size());
    std::vector<std::thread> workers;
    for (size_t i = 1; i < count; ++i) workers.emplace_back(work);
    work();
    // The workers use this function's locals by reference, so they must all have ended before it
    // returns. The joins also make the failure count final before it is read below.
    for (std::thread& t : workers) t.join();
    reporter.finish();
    // For a single file its own message has said everything, so the summary is left out.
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
            // Standard output may still hold lines in its buffer. Flushing them first keeps the
            // error message behind the lines of the files before it when both streams go to the
            // same place.
            std::fflush(stdout);
            std::fprintf(stderr, "kuconv: %s: %s\n", printable(file).c_str(), printable(outcome.error).c_str());
            ++failed;
        }
    }
    if (failed > 0 && files.size() > 1)
        std::fprintf(stderr, "kuconv: %zu of %zu files failed\n", failed, files.size());
    return failed > 0 ? exit_failed : 0;
}

// The jobs of a conversion: IN and OUT, or each input into the output
// folder. Throws host::UsageError; false with the reason said when the
// output folder cannot be used.
bool plan_batch(const std::vector<std::string>& names, const Settings& s, std::vector<Job>* batch) {
    if (!s.have_output_dir) {
        if (names.size() != 2)
            throw host::UsageError(names.empty() ? "no files given" : "give IN and OUT, or -o DIR and the inputs");
        const Kind in = kind_of(names[0]), out = kind_of(names[1]);
        if (in == Kind::unknown)
            throw host::UsageError("\"" + names[0] + "\" is neither a .Ku nor a picture name (" + picture_extensions +
                                   "), so the direction is unknown");
        // The output has to be of the opposite kind: a Ku file wants .png and every other picture
        // wants .Ku, so "a.jpg b.png" is refused although both extensions are known.
        if (out != (in == Kind::ku ? Kind::png : Kind::ku))
            throw host::UsageError("the output of \"" + names[0] + "\" must be named ." + (in == Kind::ku ? "png" : "Ku"));
        batch->push_back({names[0], names[1], ""});
        return true;
    }
    if (names.empty()) throw host::UsageError("-o wants the names of the files to convert");
    struct stat st {};
    const bool found = stat(s.output_dir.c_str(), &st) == 0;
    // errno means something only when stat failed, hence the two different reasons in the message.
    if (!found || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "kuconv: %s: %s\n", printable(s.output_dir).c_str(),
                     found ? "not a folder" : std::strerror(errno));
        return false;
    }
    // Two inputs that would give the same output: the later ones fail
    // rather than overwrite the first one's picture.
    std::map<std::string, std::string> taken;
    for (const std::string& name : names) {
        Job job{name, "", ""};
        const Kind kind = kind_of(name);
        const size_t slash = name.rfind('/');
        // Only the last part of the name goes into the output folder: "a/x.Ku" and "b/x.Ku" both
        // become "DIR/x.png", which is the clash that taken catches.
        const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
        if (kind == Kind::unknown) {
            job.problem = std::string("neither a .Ku nor a picture name (") + picture_extensions + ")";
        } else {
            job.out = s.output_dir + "/" + converted_name(base, kind);
            // emplace leaves an existing entry alone, so it->second names the first input with
            // this output, and a third or fourth clash is reported against that same one.
            auto [it, fresh] = taken.emplace(job.out, name);
            if (!fresh) job.problem = "converts to the same name as \"" + it->second + "\"; not converted";
        }
        batch->push_back(job);
    }
    return true;
}

// Reads names[0] and names[1] unchecked; run_settings has made sure that there are exactly two.
int run_thumbnail(const std::vector<std::string>& names, int size) {
    const Outcome outcome =
        is_the_input(names[0], names[1]) ? the_input_refused(names[0], names[1]) : thumbnail(names[0], names[1], size);
    for (const std::string& note : outcome.notes)
        std::fprintf(stderr, "kuconv: %s: %s\n", printable(names[0]).c_str(), printable(note).c_str());
    if (!outcome.ok) {
        std::fprintf(stderr, "kuconv: %s: %s\n", printable(names[0]).c_str(), printable(outcome.error).c_str());
        return exit_failed;
    }
    return 0;
}

// The work the settings ask for, once the command line is read.
int run_settings(Settings& s, const std::vector<std::string>& names) {
    if (s.jobs == 0) s.jobs = 1;
    imaging::check_reduce_options(s.reduction);
    // Without --reduce the number only says which kind of Ku file to write, so it must be 16 or
    // 256. With --reduce it is a number of entries, and the kind is the smaller one that holds
    // them: 12 gives 16, 17 gives 256.
    if (s.reduction.colours != 0) {
        if (!s.reduction.reduce && s.reduction.colours != 16 && s.reduction.colours != 256)
            throw host::UsageError("--colours takes 16 or 256 without --reduce, not \"" +
                                   std::to_string(s.reduction.colours) + "\"");
        s.options.colours = s.reduction.colours <= 16 ? 16 : 256;
        if (!s.reduction.reduce) s.reduction.colours = 0;  // the file's kind only
    }
    std::string palette_error;
    if (!imaging::load_reduce_palette(s.reduction, &palette_error)) {
        std::fprintf(stderr, "kuconv: %s\n", printable(palette_error).c_str());
        return exit_failed;
    }
    // Done after the checks and the palette loading, which work on s.reduction. ContainerRun below
    // is built from s.options, so the options must be complete here.
    s.options.reduction = s.reduction;
    if (s.json && !s.info && !s.containers.list) throw host::UsageError("--json goes with --info or --list");
    const ContainerRun run{s.json, s.containers.extract, s.output_dir, s.jobs, s.options, s.containers.manifest,
                           s.containers.verify};
    if ((!s.containers.manifest.empty() || s.containers.verify) && !s.have_output_dir)
        throw host::UsageError("--manifest and --verify go with -o DIR");
    if (s.containers.verify && s.containers.extract) throw host::UsageError("--verify goes with converting, not --extract");
    // From here the modes are tried in a fixed order and the first that applies returns: new disk,
    // adding to an image, list, info, thumbnail, and last the conversion.
    if (!s.containers.new_disk.empty()) return make_new_disk(s.containers.new_disk, names);
    if (!s.containers.into.empty()) {
        if (names.empty()) throw host::UsageError("--into wants the Ku files or pictures to add");
        return add_to_image(s.containers.into, names, s.options);
    }
    if (s.containers.list) {
        if (s.info || s.have_output_dir || s.thumbnail_size) throw host::UsageError("--list takes only names of containers");
        if (names.empty()) throw host::UsageError("--list wants the names of containers");
        return list_containers(names, run);
    }
    if (s.containers.extract && !s.have_output_dir) throw host::UsageError("--extract wants -o DIR");
    if (s.info) {
        if (s.have_output_dir || s.thumbnail_size) throw host::UsageError("--info takes only names of Ku files");
        if (names.empty()) throw host::UsageError("--info wants the names of Ku files");
        return run_info(names, s.json);
    }
    // Comes before the thumbnail and before run_batch starts its threads; --list and --info have
    // returned by now.
    host::remove_temporaries_on_interrupt();
    if (s.thumbnail_size) {
        if (s.have_output_dir || names.size() != 2) throw host::UsageError("--thumbnail wants SIZE, IN and OUT");
        return run_thumbnail(names, s.thumbnail_size);
    }
    // files goes to plan_batch and found to convert_containers. Without -o every name stays in
    // files and found stays empty.
    std::vector<std::string> files = names, found;
    if (s.have_output_dir) {
        // -o DIR makes DIR; containers among the inputs are opened and their
        // Ku pictures converted (or, with --extract, copied).
        std::string error;
        // plan_batch looks the folder up and refuses one that does not exist, so it has to be made
        // first.
        if (!make_folder(s.output_dir, &error)) {
            std::fprintf(stderr, "kuconv: %s\n", printable(error).c_str());
            return exit_failed;
        }
        // split_containers sorts the names anew into both lists. With --extract every name counts
        // as a container and files stays empty.
        files.clear();
        if (s.containers.extract) found = names;
        else split_containers(names, &found, &files);
        // With containers alone plan_batch must be skipped, since it throws when it gets no names.
        // When no name was given at all, both lists are empty and that exception is the wanted
        // message.
        if (!found.empty() && files.empty()) return convert_containers(found, run);
    }
    std::vector<Job> batch;
    if (!plan_batch(files, s, &batch)) return exit_failed;
    const int status = run_batch(batch, s.options, s.jobs);
    // The plain files are converted first, then the containers, and the worse status wins: 0 and 1
    // give 1.
    return found.empty() ? status : std::max(status, convert_containers(found, run));
}

int run(int argc, char** argv) {
    // Declared before the table because the table's handlers refer to it. Both stand outside the
    // try block, as the help text is made from the table in the handler below.
    Settings settings;
    const host::OptionTable table = option_table(settings);
    try {
        const std::vector<std::string> names = host::parse_options(table, host::arguments(argc, argv));
        return run_settings(settings, names);
    } catch (Answer answer) {
        if (answer == Answer::help)
            std::printf("%s%s%s", usage_head, host::option_help(table).c_str(), usage_tail);
        else
            std::printf("kuconv %s (libku %s)\n", KU98_VERSION, ku_version());
        return 0;
    } catch (const host::UsageError& error) {
        // Usage errors go to standard error with status 2, while the help that was asked for goes
        // to standard output with status 0.
        std::fprintf(stderr, "kuconv: %s\nTry 'kuconv --help' for more information.\n", printable(error.what()).c_str());
        return exit_usage;
    }
}

}  // namespace
}  // namespace kuconv

int main(int argc, char** argv) { return kuconv::run(argc, argv); }
