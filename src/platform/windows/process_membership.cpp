#include "platform/process_membership.h"

#include <memory>
#include <utility>

#include <QProcess>
#include <QString>

#include "models/errors.h"
#include "platform/child_stop.h"
#include "platform/windows/win32.h"

namespace platform {

namespace {

// Names the way of set_up_containment that ends programs by their process tree alone.
constexpr const char* CONTAINMENT_VARIABLE = "VUDEVUZERIZO_CONTAINMENT";
// What a program ended by its job shows as its exit code: the one taskkill /F gives.
constexpr unsigned ENDED_EXIT_CODE = 1;

bool jobs_work = false;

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

protected:
    QProcess& _process;
    std::int64_t _pid = 0;
};

// Each start of the child in a job object of its own, which holds everything the child starts.
//
// The child is created suspended, put in the job and only then let run, so that it cannot start
// anything before it is a member. PROC_THREAD_ATTRIBUTE_JOB_LIST would create it in the job
// directly, but only from Windows 10 on, and a refused job would fail the start instead of
// leaving the child to run outside it. Qt does not resume a child itself: it passes the flags
// through and keeps the thread handle until the child has ended, so the handles it was given
// serve until then.
class JobMembership : public TreeMembership {
public:
    explicit JobMembership(QProcess& process) : TreeMembership(process)
    {
        process.setCreateProcessArgumentsModifier([this](QProcess::CreateProcessArguments* arguments) {
            if (!_job)
                return;
            arguments->flags |= win32::CREATE_SUSPENDED_FLAG;
            _created = arguments->processInformation;
        });
    }

    void before_start() override
    {
        // A start while a child runs is ignored: its job stays.
        if (_job)
            return;
        try {
            _job = std::make_unique<win32::Job>();
        } catch (const RuntimeError&) {
            // This start goes without: its tree is ended by the tool alone.
        }
    }

    void started(std::int64_t pid) override
    {
        TreeMembership::started(pid);
        // Set only when this start created a process; gone with it when none came.
        const auto* created = std::exchange(_created, nullptr);
        if (!created || pid <= 0)
            return;
        if (!_job->take(*created).empty())
            _job.reset();
    }

    std::vector<std::string> terminate() override
    {
        // The tool's lines are logged; the job then ends what it did not reach.
        std::vector<std::string> lines = TreeMembership::terminate();
        if (_job)
            _job->terminate(ENDED_EXIT_CODE);
        return lines;
    }

    void kill() override
    {
        // The child as before, with Qt's own exit code that reads as a crash, the rest with it.
        TreeMembership::kill();
        if (_job)
            _job->terminate(ENDED_EXIT_CODE);
    }

    void child_gone() override
    {
        TreeMembership::child_gone();
        _created = nullptr;
        if (_job)
            _job->terminate(ENDED_EXIT_CODE);
        _job.reset();
    }

    std::vector<std::int64_t> members() const override
    {
        if (!_job)
            return TreeMembership::members();
        std::vector<std::int64_t> ids;
        for (const std::uint32_t id : _job->process_ids())
            ids.push_back(id);
        return ids;
    }

private:
    std::unique_ptr<win32::Job> _job;
    const _PROCESS_INFORMATION* _created = nullptr;
};

} // namespace

Containment set_up_containment()
{
    jobs_work = false;
    std::string refusal;
    if (qEnvironmentVariable(CONTAINMENT_VARIABLE) == QLatin1String("tree"))
        refusal = std::string(CONTAINMENT_VARIABLE) + "=tree";
    else
        refusal = win32::job_refusal();
    if (!refusal.empty())
        return {"Supervised programs are ended with their process tree alone (" + refusal +
                    "); what a program leaves behind when it ends, and everything when the watchdog dies, runs on",
                true};
    jobs_work = true;
    return {"Supervised programs are contained in job objects", false};
}

void tear_down_containment()
{
    jobs_work = false;
}

void set_child_descriptor_limit(std::uint64_t) {}

std::unique_ptr<ProcessMembership> make_process_membership(const std::string&, std::size_t, QProcess& process)
{
    if (jobs_work)
        return std::make_unique<JobMembership>(process);
    return std::make_unique<TreeMembership>(process);
}

} // namespace platform
