#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Child processes started from a program path with an argument list: never through a shell and
// never by a search of PATH. Errors are the system's texts, e.g. "No such file or directory".
namespace pelko::os {

struct ChildSpec {
  // Run as given; a relative path is taken against the caller's folder, not `working_folder`.
  std::filesystem::path program{};
  // Each one argument of its own, after the program path (which the child sees first).
  std::vector<std::string> arguments{};
  // Variables set or replaced; the rest of the caller's environment is passed on unchanged.
  std::vector<std::pair<std::string, std::string>> environment{};
  // The child's folder; empty: the caller's.
  std::filesystem::path working_folder{};
  // A tied child is killed when the thread that spawned it ends, and so when the program ends
  // for any reason. Spawn it from the thread that keeps it.
  bool tied = false;
};

// How a child ended: exactly one of the two is set.
struct ExitStatus {
  std::optional<int> code{};    // the code it exited with
  std::optional<int> signal{};  // the signal that ended it

  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// A started child with /dev/null as its three streams, no other descriptor of ours, default
// signal dispositions and an empty signal mask, in a process group of its own. Owned by one
// thread at a time. Dropping a Child whose process has not been reaped kills and reaps it.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;

  // The process id; 0 for an empty Child.
  std::int64_t id() const { return pid_; }
  // The status once ended, nothing while it runs; never blocks.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Blocks until it ends.
  std::expected<ExitStatus, std::string> wait();
  // Sends SIGKILL to its process group; nothing once it has been reaped, so a reused id is never
  // hit. Call wait() afterwards to collect the status.
  std::expected<void, std::string> kill();

 private:
  friend std::expected<Child, std::string> spawn(const ChildSpec& spec);
  explicit Child(int pid) : pid_(pid) {}
  void record(int raw_status);

  int pid_ = 0;
  std::optional<ExitStatus> status_;
};

// Starts the program. A failure to run it (missing file, no execute right, bad working folder)
// is returned here and leaves no child behind. A NUL in any text, or an empty variable name or
// one holding "=", is refused before anything starts.
std::expected<Child, std::string> spawn(const ChildSpec& spec);

// Starts a program that must outlive this one (an installer, a clean-up after uninstall) in a
// session of its own, with nothing left for the caller to reap; `tied` is ignored. A failure to
// run it is returned as for spawn().
std::expected<void, std::string> start_detached(const ChildSpec& spec);

// Starts programs that must outlive this one (an installer, a clean-up after uninstall).
class Launcher {
 public:
  virtual ~Launcher() = default;
  // As os::start_detached. Safe from any thread.
  virtual std::expected<void, std::string> start_detached(const ChildSpec& spec) = 0;
};

// The process-wide real launcher (os::start_detached).
Launcher& system_launcher();

}  // namespace pelko::os
