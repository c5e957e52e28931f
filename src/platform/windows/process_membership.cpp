#include "platform/process_membership.h"

#include <QProcess>

#include "platform/child_stop.h"

namespace platform {

namespace {

// The child and its process tree, ended by the system tool.
class TreeMembership : public ProcessMembership {
public:
    explicit TreeMembership(QProcess& process) : _process(process) {}

    void before_start() override {}
    void started(std::int64_t pid) override { _pid = pid; }
    std::vector<std::string> terminate() override { return terminate_child(_process); }
    void kill() override { _process.kill(); }
    void child_gone() override { _pid = 0; }
    std::vector<std::int64_t> members() const override
    {
        return _pid > 0 ? std::vector<std::int64_t>{_pid} : std::vector<std::int64_t>{};
    }

private:
    QProcess& _process;
    std::int64_t _pid = 0;
};

} // namespace

Containment set_up_containment()
{
    return {"Programs are ended with their process tree", true};
}

void tear_down_containment() {}

void set_child_descriptor_limit(std::uint64_t) {}

std::unique_ptr<ProcessMembership> make_process_membership(const std::string&, std::size_t, QProcess& process)
{
    return std::make_unique<TreeMembership>(process);
}

} // namespace platform
