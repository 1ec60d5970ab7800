// Running programs from tests: an argument vector (no shell), standard input from
// /dev/null, and a time limit after which the program is killed.
//
//   std::string out;
//   ASSERT_EQ(kestrova_testing::run_program({"ffprobe", "-v", "error", path}, &out, 30000), 0);
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrova_testing {

// Runs a program found on PATH for at most `timeout_ms` and returns its exit code (128 +
// signal when a signal ended it, -1 when it could not be run). Its standard output goes
// to *output when not null, and so does its standard error when `merge_stderr` (else
// standard error is dropped).
int run_program(const std::vector<std::string>& argv, std::string* output, int timeout_ms,
                bool merge_stderr = false);

struct ProgramRun {
  int exit_code = -1;   // as run_program returns it
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs a program found on PATH for at most `timeout_ms` with `input` on its standard
// input (closed after the last byte, so the program then sees end of input) and its
// standard output and standard error captured apart. SIGPIPE is ignored in the calling
// process from then on, so a program that stops reading early cannot end the test.
ProgramRun run_program_with_input(const std::vector<std::string>& argv, const std::string& input,
                                  int timeout_ms);

// A program on a pseudo-terminal of its own (standard input, output and error), for
// what a program does only on a terminal, such as prompts without echo. The terminal
// shows "\n" as "\r\n" and echoes what is typed unless the program turns echo off.
class TerminalProgram {
public:
  // Starts the program (found on PATH); started() tells whether it runs.
  explicit TerminalProgram(const std::vector<std::string>& argv);
  // Kills the program (SIGKILL, by its id) when it still runs.
  ~TerminalProgram();
  TerminalProgram(const TerminalProgram&) = delete;
  TerminalProgram& operator=(const TerminalProgram&) = delete;

  bool started() const { return pid_ > 0; }
  // The program's process id while it runs (until wait()), else -1.
  pid_t pid() const { return pid_; }
  // Whether the terminal echoes what is typed, as the program left it (also after the
  // program ended, while this object lives).
  bool echoes() const;
  // Reads what the terminal shows until its whole output so far contains `text`; false
  // when it does not within `timeout_ms` or the program closed the terminal first.
  bool wait_for(const std::string& text, int timeout_ms);
  // Types `text` at the terminal's keyboard.
  void type(const std::string& text);
  // Everything the terminal has shown so far.
  const std::string& output() const { return output_; }
  // Reads the rest of the output and waits for the program's end, at most `timeout_ms`
  // (then kills it); the exit code as run_program returns it.
  int wait(int timeout_ms);

private:
  bool read_some(int timeout_ms);
  pid_t pid_ = -1;
  int master_ = -1;
  bool closed_ = false;
  std::string output_;
};

// Waits for a child process for at most `timeout_ms`, then kills it (SIGKILL) and reaps
// it. The exit code, 128 + signal, or -1 when it cannot be waited for.
int wait_bounded(pid_t pid, int timeout_ms);

// A program (searched on PATH) running in the background, its standard output and error
// in a file, with the test's environment and `extra_env` ("NAME=value") added. stop() or
// the destructor ends it: SIGTERM, then SIGKILL after 10 s.
class BackgroundProgram {
public:
  BackgroundProgram(std::vector<std::string> argv, std::string output_path,
                    std::vector<std::string> extra_env = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  bool start();
  // False once it ended (it is then reaped).
  bool running();
  pid_t pid() const { return pid_; }
  // Ends it; its exit code (128 + signal), -1 when it could not be waited for.
  int stop();

private:
  std::vector<std::string> argv_;
  std::string output_path_;
  std::vector<std::string> extra_env_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

// A process as /proc shows it now.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;   // its command name (comm)
  long rss_kb = 0;    // resident memory
  long data_kb = 0;   // private writable memory (VmData, what RLIMIT_DATA counts)
};

// Every process this one may see; those that end while they are read are left out.
std::vector<ProcessInfo> processes();
// `root` and every process under it, as `all` shows them.
std::vector<ProcessInfo> process_tree(pid_t root, const std::vector<ProcessInfo>& all);

// A field of this process's /proc/self/status in kB (e.g. "VmHWM:" for the peak resident
// memory, reset by writing "5" to /proc/self/clear_refs); -1 when it is not there.
long status_kb(const char* field);

}  // namespace kestrova_testing
