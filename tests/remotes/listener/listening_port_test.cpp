#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "models/errors.h"
#include "remotes/listener/listening_port.h"

namespace {

int connect_to(int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << errno;
    return socket;
}

} // namespace

TEST(ListeningPort, ListensKeptFromChildrenAndTellsWaitingConnections)
{
    listener::ListeningPort port("127.0.0.1", 0);
    ASSERT_GT(port.port(), 0);
    EXPECT_TRUE(::fcntl(static_cast<int>(port.handle()), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(port.connection_waiting());
    const int client = connect_to(port.port());
    EXPECT_TRUE(port.connection_waiting());
    // A duplicate accepts from the same backlog.
    const auto copy = port.duplicate();
    ASSERT_NE(copy, platform::INVALID_SOCKET_HANDLE);
    EXPECT_TRUE(::fcntl(static_cast<int>(copy), F_GETFD) & FD_CLOEXEC);
    const int accepted = ::accept(static_cast<int>(copy), nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    EXPECT_FALSE(port.connection_waiting());
    ::close(accepted);
    ::close(client);
    platform::close_socket(copy);
}

TEST(ListeningPort, PortInUseIsARuntimeError)
{
    listener::ListeningPort first("127.0.0.1", 0);
    EXPECT_THROW(listener::ListeningPort("127.0.0.1", static_cast<std::uint16_t>(first.port())), RuntimeError);
    EXPECT_THROW(listener::ListeningPort("not an address", 0), RuntimeError);
}

TEST(ListeningPort, CountsTheDescriptorsLeft)
{
    listener::ListeningPort port("127.0.0.1", 0);
    const auto before = port.descriptors_left();
    ASSERT_TRUE(before.has_value()); // the tests run with a soft limit
    const int extra = ::dup(0);
    EXPECT_EQ(port.descriptors_left(), *before - 1);
    ::close(extra);
}
