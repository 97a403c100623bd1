/*
 * Checks how the holder of a listening port is found and described, from the kernel's socket
 * tables up to the text shown to a user. Parsing runs on fixed table text, and lookups run against
 * real listeners, first this process's own and then another user's. The last test fills a holder
 * by hand, so its wording is checked without any socket.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <unistd.h>

#include "platform/PortHolder.h"
#include "testsupport/SecondLocalUser.h"

using namespace kestova;
using kestova::testing::HeldPort;
using kestova::testing::SecondLocalUser;
namespace asio = boost::asio;

TEST(PortHolderTest, ReadsTheListenersOfBothTables) {
    // As the kernel prints them on a little-endian machine: 127.0.0.1:17777
    // listening (uid 1001), [::1]:17778 listening (uid 0), 0.0.0.0:8080
    // listening, a connection on 17777 (state 01) and a garbled line.
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:4571 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 4242 1 0 100 0 0 10 0\n"
        "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 77 1 0 100 0 0 10 0\n"
        "   2: 0100007F:4571 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1001        0 0 1 0 20 4 30 10 -1\n"
        "   3: garbled\n";
    // An IPv6 address is printed as four 32-bit words, each in host byte order, so the last word
    // 01000000 stands for the bytes 00 00 00 01, which makes ::1.
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:4572 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 99 1 0 100 0 0 10 0\n";
    const auto v4 = parseListeningSockets(tcp);
    // Of four rows two remain, in table order: the connection shares address and port with the
    // first listener but has state 01 instead of 0A, and the garbled row is skipped without
    // spoiling the rest.
    ASSERT_EQ(v4.size(), 2u);
    EXPECT_EQ(v4[0].address, asio::ip::make_address("127.0.0.1"));
    // Ports are plain hexadecimal with no byte swap: 4571 is 17777, while the address 0100007F
    // reads backwards as 127.0.0.1.
    EXPECT_EQ(v4[0].port, 17777);
    EXPECT_EQ(v4[0].uid, 1001u);
    EXPECT_EQ(v4[0].inode, 4242u);
    EXPECT_EQ(v4[1].address, asio::ip::make_address("0.0.0.0"));
    EXPECT_EQ(v4[1].port, 8080);
    const auto v6 = parseListeningSockets(tcp6);
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(v6[0].address, asio::ip::make_address("::1"));
    EXPECT_EQ(v6[0].port, 17778);
}

// A port this user's own program holds names the program too.
TEST(PortHolderTest, OwnListenerNamesTheProgramAndTheUser) {
    asio::io_context io;
    // Port 0 lets the kernel pick a free one, read back below. The constructor already binds and
    // listens, so io never has to run.
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    auto holder = findPortHolder(asio::ip::make_address("127.0.0.1"), port);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->uid, ::geteuid());
    EXPECT_EQ(holder->pid, ::getpid());
    // This is the test binary's own name, so renaming that binary means changing this line.
    EXPECT_EQ(holder->program, "platform_tests");
    EXPECT_TRUE(isPortHeld(asio::ip::make_address("127.0.0.1"), port));
    acceptor.close();
    // The same query must now come back empty, so an answer from before the close may not be
    // reused.
    EXPECT_FALSE(findPortHolder(asio::ip::make_address("127.0.0.1"), port));
    EXPECT_FALSE(isPortHeld(asio::ip::make_address("127.0.0.1"), port));
}

// Another user's listener is named by its user; its program is not ours to read.
TEST(PortHolderTest, AnotherUsersListenerNamesItsUser) {
    // Outside the private world this only starts the test again inside it and returns; the lines
    // below run in that inner pass.
    if (!SecondLocalUser::inPrivateWorld()) return SecondLocalUser::runThisTestInPrivateWorld();
    HeldPort onV4("127.0.0.1", 17777, SecondLocalUser::uid(), SecondLocalUser::gid());
    HeldPort onV6("::1", 17778, SecondLocalUser::uid(), SecondLocalUser::gid());
    ASSERT_TRUE(onV4.isHeld());
    ASSERT_TRUE(onV6.isHeld());
    for (const auto& [address, port] : {std::pair{"127.0.0.1", 17777}, std::pair{"::1", 17778}}) {
        auto holder = findPortHolder(asio::ip::make_address(address), static_cast<std::uint16_t>(port));
        ASSERT_TRUE(holder) << address;
        EXPECT_EQ(holder->uid, SecondLocalUser::uid());
        EXPECT_EQ(holder->userName, SecondLocalUser::name());
        // Without a program, describe() falls back to the user alone.
        EXPECT_FALSE(holder->program);
        EXPECT_EQ(holder->describe(), "user " + SecondLocalUser::name());
    }
    // The other address of each port is free.
    EXPECT_FALSE(findPortHolder(asio::ip::make_address("::1"), 17777));
    // A match needs both address and port: 17778 is held on ::1 only.
    EXPECT_FALSE(findPortHolder(asio::ip::make_address("127.0.0.1"), 17778));
}

// One holder gains fields step by step, and the text prefers the user's name over the uid and puts
// program and pid first once they are set.
TEST(PortHolderTest, DescriptionsNameWhatIsKnown) {
    PortHolder holder;
    holder.uid = 4321;
    EXPECT_EQ(holder.describe(), "user 4321");
    holder.userName = "mallory";
    EXPECT_EQ(holder.describe(), "user mallory");
    holder.program = "python3";
    holder.pid = 77;
    EXPECT_EQ(holder.describe(), "the program python3 (pid 77) of user mallory");
}
