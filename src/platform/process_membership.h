#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QProcess;

namespace platform {

// How the programs of the supervised processes are held together, chosen once at start.
struct Containment {
    // One line for the log at start.
    std::string description;
    // A containment that a program can escape (logged as a WARNING).
    bool weaker = false;
};

// Chooses the containment and prepares it. Call once, after the reaper has started and before
// the first supervised process is set up. Without it every process is held by its process group
// alone.
Containment set_up_containment();
// Removes what the set-up made; the processes' memberships are gone by then.
void tear_down_containment();

// The soft limit of open descriptors the children get instead of the watchdog's own (which is
// raised at start): the one the watchdog was started with. 0 leaves the inherited limit. Takes
// effect for the memberships made afterwards.
void set_child_descriptor_limit(std::uint64_t soft_limit);

// Which programs belong to one supervised process: its child and everything started from it,
// however it detached itself. The membership is ended as a whole.
class ProcessMembership {
public:
    virtual ~ProcessMembership() = default;

    // Right before each start of the child-process object.
    virtual void before_start() = 0;
    // Right after it: the child's process id, 0 when there is none.
    virtual void started(std::int64_t pid) = 0;
    // Asks every member to end (SIGTERM on POSIX; on Windows the whole tree ends by force).
    // Returns the lines of a tool's output to log, if a tool was run.
    virtual std::vector<std::string> terminate() = 0;
    // Ends every member at once.
    virtual void kill() = 0;
    // The child has ended or never started: what is left of the members is ended.
    virtual void child_gone() = 0;
    // The process ids of the live members.
    virtual std::vector<std::int64_t> members() const = 0;
    // Why this process is held less firmly than the containment in force promises; empty when not.
    virtual std::string weakness() const { return {}; }
};

// Made once for each supervised process, for the child-process object that serves all its starts;
// prepares that object. `index` is the process's place in the configuration.
std::unique_ptr<ProcessMembership> make_process_membership(const std::string& name, std::size_t index,
                                                           QProcess& process);

} // namespace platform
