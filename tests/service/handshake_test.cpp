/*
 * Runs phones against a live server through the opening exchange and checks the answer bytes, the
 * log lines and the folder named after the device. PhoneClient does the whole handshake in its
 * constructor and throws when refused, so merely constructing one asserts acceptance; RawPhone
 * serves where a test must pause, time or break off the exchange. The server works beside the
 * test, so a test waits for a log line or for the connection's close before it counts lines.
 * Servers are local to their tests, so log counts start afresh.
 */
#include "client/phone_client.h"
#include "raw_phone.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>

namespace drisk {
namespace {
using namespace std::chrono_literals;
using client::HandshakeRefused;
using client::PhoneClient;

// The lines a connection logged: everything but the server's own start line.
std::vector<test::LogLine> connection_lines(const test::LogRecorder& log) {
    std::vector<test::LogLine> out;
    for (const auto& l : log.lines()) {
        // rfind with position 0 can match only at the very start, so a line that has this text
        // further in is kept.
        if (l.text.rfind("Listening on port ", 0) != 0) out.push_back(l);
    }
    return out;
}

std::string refusal_of(int port, std::string_view code, std::string_view name) {
    // The constructor performs the handshake, so a refusal surfaces as its exception. Only
    // HandshakeRefused is turned into text; another error leaves the function and fails the
    // calling test. When accepted, the phone is dropped at once without ending its session.
    try {
        PhoneClient phone("127.0.0.1", port, code, name);
    } catch (const HandshakeRefused& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(Handshake, AcceptedAndEndedWithZeroSummary) {
    test::RunningServer srv;
    PhoneClient phone("127.0.0.1", srv.port(), srv.code(), "Pixel");  // checks the server's proof too
    phone.end();
    ASSERT_TRUE(srv.log().wait_for("Pixel: done."));
    const auto lines = connection_lines(srv.log());
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].kind, "info");
    EXPECT_EQ(lines[0].text, "Pixel connected from 127.0.0.1.");
    EXPECT_EQ(lines[1].kind, "ok");
    EXPECT_EQ(lines[1].text, "Pixel: done. 0 new, 0 changed, 0 identical, 0 failed, 0 B received (0 files checked).");
}

TEST(Handshake, WrongCodeIsRefusedAfterTheDelayWithOneWarning) {
    test::RunningServer srv;
    test::RawPhone phone(srv.port());
    ASSERT_TRUE(phone.read_server_hello());
    // Only the last letter of the code differs from the server's.
    phone.send(phone.hello("ABCD-EFGH-JKMP", "Pixel"));
    const auto sent = std::chrono::steady_clock::now();
    const std::string answer = phone.read(1);
    // Only a lower bound is checked, so a slow machine cannot fail the test by answering later.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 1500ms);
    // The answer starts with one byte: 0 for a refusal, followed by the reason as a text field and
    // the close, or 1 for an acceptance, followed by the server's proof.
    ASSERT_EQ(answer, std::string(1, '\0'));
    const std::string reason = "The access code does not match this server.";
    EXPECT_EQ(phone.read_to_end(), test::text_field(reason));
    const auto lines = connection_lines(srv.log());
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].kind, "warn");
    EXPECT_EQ(lines[0].text, "127.0.0.1: wrong access code.");

    EXPECT_EQ(refusal_of(srv.port(), "", "Pixel"), reason);  // through the phone library as well

    // The name given without the code is not said at all: it proves nothing.
    EXPECT_EQ(refusal_of(srv.port(), "", "Pi\nxel\x1b[2J"), reason);
    // Three refusals: the raw phone and the two calls through the library.
    ASSERT_TRUE(srv.log().wait_for_count("127.0.0.1: wrong access code.", 3));
    // "xel" occurs in both names used here and would survive even if the line feed before it were
    // escaped, so a count of zero covers both.
    EXPECT_EQ(srv.log().count("xel"), 0U);
}

TEST(Handshake, StoredCodeInLowerCaseOrWithBlanksKeysLikeItsCanonicalForm) {
    // The stored forms vary in letter case and in what separates the groups: dashes, spaces, a
    // tab, the no-break space C2 A0 or nothing. The phone keeps to the canonical form; if the two
    // sides arrived at different keys, its constructor would throw and fail the test.
    for (const char* stored : {"abcd-efgh-jkmn", "ABCD EFGH JKMN", " abcd\tefgh\xC2\xA0jkmn ", "ABCDEFGHJKMN"}) {
        SCOPED_TRACE(stored);
        test::RunningServer srv(stored);
        PhoneClient phone("127.0.0.1", srv.port(), "ABCD-EFGH-JKMN", "Pixel");
        phone.end();
    }
}

TEST(Handshake, ARenewedCodeCountsFromTheNextConnectionOn) {
    test::RunningServer srv("ABCD-EFGH-JKMN");
    test::RawPhone early(srv.port());
    ASSERT_TRUE(early.read_server_hello());  // this connection has read its code
    // The change falls between the server's hello and the phone's. Without the read before it, the
    // server might not have reached this connection yet and could take the new code for it.
    srv.server().set_code("WXYZ-2345-6789");

    early.send(early.hello("ABCD-EFGH-JKMN", "Early"));
    // Byte 1 and a 32-byte proof made with the old code: both sides of this connection still use
    // the code it began with.
    EXPECT_EQ(early.read(33), std::string(1, '\1') + early.server_proof("ABCD-EFGH-JKMN"));

    PhoneClient renewed("127.0.0.1", srv.port(), "wxyz 2345 6789", "Late");
    renewed.end();
    // The same old code that was just accepted on the early connection is refused on a new one.
    EXPECT_EQ(refusal_of(srv.port(), "ABCD-EFGH-JKMN", "Late"), "The access code does not match this server.");
}

TEST(Handshake, DeviceNameIsCleanedIntoItsFolderName) {
    test::RunningServer srv;
    {
        // The outer blanks and the leading dots go, and both slashes and the control byte become
        // underscores, which gives "_My_Phone_". With no slash left, the name is a single folder
        // and cannot lead out of the backup folder.
        PhoneClient phone("127.0.0.1", srv.port(), srv.code(), " ../My/Phone\x01 ");
        { auto r = phone.put_bytes("Docs/a.txt", "hello", 1700000000000); EXPECT_EQ(r.status, client::PutStatus::stored_new) << "reason: " << r.reason; }
        phone.end();
    }
    ASSERT_TRUE(srv.log().wait_for(": done."));
    EXPECT_EQ(srv.log().count("_My_Phone_ connected from 127.0.0.1."), 1U);
    EXPECT_EQ(srv.log().count("_My_Phone_: done. 1 new,"), 1U);
    EXPECT_EQ(test::read_file(srv.backup_dir() / "_My_Phone_" / "Docs" / "a.txt"), "hello");
}

TEST(Handshake, DeviceNameOf257BytesIsTooLong) {
    test::RunningServer srv;
    const std::string name(256, 'n');
    PhoneClient accepted("127.0.0.1", srv.port(), srv.code(), name);  // 256 bytes are fine
    accepted.end();
    ASSERT_TRUE(srv.log().wait_for(std::string(64, 'n') + ": done."));

    // A name too long ends in a plain close with no reason sent, so the library reports a
    // ClientError here and not a HandshakeRefused.
    EXPECT_THROW(PhoneClient("127.0.0.1", srv.port(), srv.code(), name + "n"), client::ClientError);
    ASSERT_TRUE(srv.log().wait_for("text field too long"));
    const auto lines = connection_lines(srv.log());
    EXPECT_EQ(lines.back().kind, "bad");
    EXPECT_EQ(lines.back().text, "127.0.0.1: text field too long");
}

TEST(Handshake, NameWithoutUsableCharactersIsRefusedSilently) {
    test::RunningServer srv;
    // Once dots and blanks are removed, the no-break space included, nothing is left of these
    // names to call a folder by.
    for (const char* name : {"...", ". . .", ". \xC2\xA0..", ""}) {
        SCOPED_TRACE(name);
        test::RawPhone phone(srv.port());
        ASSERT_TRUE(phone.read_server_hello());
        // The code is right, so the name is the sole ground for refusal. The phone is told the
        // reason even though the log stays silent.
        phone.send(phone.hello(srv.code(), name));
        EXPECT_EQ(phone.read_to_end(), '\0' + test::text_field("Set a device name in the app first."));
    }
    EXPECT_TRUE(connection_lines(srv.log()).empty());  // the server closed, so it has logged all it will
}

TEST(Handshake, UnknownCommandsEndTheConnectionWithABadLine) {
    test::RunningServer srv;
    // 255 does not fit a signed char and is sent as the byte FF; the line must still say 255, so
    // the server has to read commands as unsigned.
    for (const int cmd : {0, 4, 255}) {
        PhoneClient phone("127.0.0.1", srv.port(), srv.code(), "Pixel");
        phone.send_raw(std::string(1, static_cast<char>(cmd)) + "more bytes");
        char c;
        // Zero means an orderly close, while a reset would give -1. Closing a TCP socket that
        // still holds unread bytes usually sends a reset, so the bytes sent after the command make
        // this check a stricter one.
        EXPECT_EQ(::recv(phone.fd(), &c, 1, 0), 0) << "no answer, just the close";
        const std::string line = "127.0.0.1: unknown command " + std::to_string(cmd);
        ASSERT_TRUE(srv.log().wait_for(line));
        EXPECT_EQ(connection_lines(srv.log()).back().kind, "bad");
    }
    // A connection ended by an unknown command gets its bad line alone, neither a summary nor an
    // early-end line.
    EXPECT_EQ(srv.log().count(": done."), 0U);
    EXPECT_EQ(srv.log().count("ended early"), 0U);
}

TEST(Handshake, EarlyEndWithAKnownDeviceSaysHowManyFilesWereSaved) {
    test::RunningServer srv;
    {
        // The phone goes out of scope without end(), which the server sees as a disconnect.
        PhoneClient phone("127.0.0.1", srv.port(), srv.code(), "Pixel");
    }
    const std::string tail = " saved; the next backup continues from there.";
    ASSERT_TRUE(srv.log().wait_for("ended early"));
    EXPECT_EQ(connection_lines(srv.log()).back().kind, "warn");
    EXPECT_EQ(connection_lines(srv.log()).back().text, "Pixel: connection ended early (device disconnected). 0 files were" + tail);

    {
        PhoneClient phone("127.0.0.1", srv.port(), srv.code(), "Tablet");
        EXPECT_EQ(phone.put_bytes("Docs/one.txt", "1", 1700000000000).status, client::PutStatus::stored_new);
        // The batch announces two entries but stops after the first one's path. The file stored
        // before the cut still counts, hence "1 file was" in the singular.
        phone.send_raw(std::string("\x01\x00\x00\x00\x02", 5) + test::text_field("Docs/two.txt"));  // cut in a batch
    }
    ASSERT_TRUE(srv.log().wait_for("Tablet: connection ended early"));
    EXPECT_EQ(srv.log().count("Tablet: connection ended early (device disconnected). 1 file was" + tail), 1U);
}

TEST(Handshake, WrongMagicIsNotADriskApp) {
    test::RunningServer srv;
    test::RawPhone phone(srv.port());
    ASSERT_TRUE(phone.read_server_hello());
    // Eight bytes are enough for the verdict. The phone keeps its sending side open, so the end of
    // input seen next shows that the server closed by itself and did not wait for the rest.
    phone.send("DRISK002");  // the rest of the hello never comes
    EXPECT_EQ(phone.read_to_end(), "");
    ASSERT_TRUE(srv.log().wait_for("not a Drisk app"));
    const auto lines = connection_lines(srv.log());
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].kind, "bad");
    EXPECT_EQ(lines[0].text, "127.0.0.1: not a Drisk app");
}

// The awaited text stops at the opening bracket because the reason inside it can depend on which
// step failed.
TEST(Handshake, AcceptanceThatCannotBeSentIsAnEarlyEnd) {
    test::RunningServer srv;
    test::RawPhone phone(srv.port());
    ASSERT_TRUE(phone.read_server_hello());
    phone.send(phone.hello(srv.code(), "Pixel"));
    phone.reset();  // gone before the answer
    // Either the acceptance or the first command read fails; the device is known in both.
    ASSERT_TRUE(srv.log().wait_for("Pixel: connection ended early ("));
    EXPECT_EQ(srv.log().count(": done."), 0U);
}

}  // namespace
}  // namespace drisk
