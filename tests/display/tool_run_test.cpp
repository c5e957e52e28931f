#include <string>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "display/tool_run.h"

namespace {

// A tool runs with only the standard descriptors: a socket or file of the program (here one
// opened without close-on-exec, as some libraries do) must not stay open in a tool that hangs.
TEST(ToolRun, ToolsInheritOnlyTheStandardDescriptors)
{
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 3);
    const ToolResult result =
        run_tool("/bin/sh", {"-c", "ls /proc/self/fd/ | sort -n | tr '\\n' ' '"}, std::chrono::seconds(10));
    ::close(inheritable);
    EXPECT_EQ(result.exit_code, 0) << result.std_err;
    // 0-2, and the descriptor ls reads the listing through.
    EXPECT_EQ(result.std_out, "0 1 2 3 ") << "descriptor " << inheritable << " was inherited";
}

} // namespace
