/*
 * Drives trace devices through their text request handler, using a fixture that builds one device
 * of each kind (can, serial, http, ethernet) for every test. A request is a map of string keys led
 * by "device_command". Handler answers with JSON text, and ParseReply turns it into a value, so
 * whole replies are compared regardless of key order. The tests cover the status of a fresh device
 * and of a logging one, per-kind formats, the common command words, info, Deserialize, and the
 * rules for labels that become part of log file names. Steps inside one test share the fixture's
 * devices, so earlier steps set the state that later ones check.
 */
#include "trace-interface.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "destinations.h"
#include "each-kind-test.h"
#include "test-support.h"

using kelvora::test::ParseReply;
using Request = std::unordered_map<std::string, std::string>;

namespace {

class TraceInterfaceTest : public kelvora::test::EachKindTest {
protected:
    // Interface names go to the four devices in fixture order; the info test shows "can0" on the
    // can device and "dev0" on the http device.
    TraceInterfaceTest() : EachKindTest("can0", "ttyUSB0", "dev0", "e1a0") {}

    static nlohmann::json Send(TraceInterface& device, Request request) { return ParseReply(device.Handler(request)); }
};

}  // namespace

TEST_F(TraceInterfaceTest, NewDeviceReportsIdleWithoutLogFile) {
    // Before any log exists, the file fields read "-1", the name is empty and "error" is present
    // as "-1". Once a log file exists, status drops the "error" key, as the existing-file test
    // checks.
    EXPECT_EQ(Send(can, {{"device_command", "status"}}), (nlohmann::json{{"return", "0"},
                                                                         {"status", "NOT_ACTIVE"},
                                                                         {"log_filename", ""},
                                                                         {"log_created", "-1"},
                                                                         {"log_file_size", "-1"},
                                                                         {"log_last_modification", "-1"},
                                                                         {"error", "-1"}}));
}

TEST_F(TraceInterfaceTest, FormatsAcceptedPerType) {
    struct Case {
        TraceInterface* device;
        std::string format;
        bool accepted;
    } cases[] = {
        {&can, "asc", true},         {&can, "pcapng", true},    {&can, "log", false}, {&can, "raw", false},
        {&serial, "log", true},      {&serial, "asc", false},   {&http, "raw", true}, {&http, "log", false},
        {&ethernet, "pcapng", true}, {&ethernet, "asc", false}, {&can, "", false},    {&can, "ASC", false},
    };
    // Rows run in order on shared devices, so an accepted row changes what later rows compare
    // against: can takes "asc" and then "pcapng", and the refused "log", "raw", "" and "ASC" must
    // all leave "pcapng" in place.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device->GetType() + " " + c.format);
        // Captured before the request so that a refusal can be shown to leave the format
        // untouched.
        const std::string before = c.device->GetExtension();
        const auto reply = Send(*c.device, {{"device_command", "set_format"}, {"value", c.format}});
        if (c.accepted) {
            EXPECT_EQ(reply, (nlohmann::json{{"return", "0"}, {"status", "OK"}}));
            EXPECT_EQ(c.format, c.device->GetExtension());
        } else {
            // A refused value answers with code 1, distinct from the code 2 of an unknown word.
            EXPECT_EQ(reply, (nlohmann::json{{"return", "1"}, {"status", "Wrong tracing format!"}}));
            EXPECT_EQ(before, c.device->GetExtension());
        }
    }
}

TEST_F(TraceInterfaceTest, BaseWords) {
    // The fresh can format is "asc", and get_format answers with a capitalized "Format" key and no
    // return code.
    EXPECT_EQ(Send(can, {{"device_command", "get_format"}}), (nlohmann::json{{"Format", "asc"}}));
    EXPECT_EQ(Send(can, {{"device_command", "disable"}})["return"], "0");
    EXPECT_FALSE(can.IsEnabled());
    EXPECT_EQ(Send(can, {{"device_command", "enable"}})["status"], "OK");
    EXPECT_TRUE(can.IsEnabled());
    // A missing value empties the label; the device keeps its interface name.
    EXPECT_EQ(Send(can, {{"device_command", "set_name"}})["status"], "OK");
    EXPECT_EQ("", can.GetDeviceName());
    EXPECT_EQ("can0", can.GetInterfaceName());
    // Words match exactly: a different case, extra text and the empty word all get the
    // unknown-command reply with code 2, as does a request with no "device_command" key at all.
    for (const char* word : {"", "Stop", "start_now", "unknown"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(Send(ethernet, {{"device_command", word}}),
                  (nlohmann::json{{"return", "2"}, {"status", "Wrong command !"}}));
    }
    EXPECT_EQ(Send(ethernet, {})["return"], "2");
}

// Every kind lists enabled, interface, extension, device_name and type, then adds its own
// settings: speed for can and serial, ip_address and port for http, and nothing for ethernet,
// hence the size of 5.
TEST_F(TraceInterfaceTest, InfoDescribesEachKind) {
    can.SetName("can01");
    EXPECT_EQ(Send(can, {{"device_command", "info"}}), (nlohmann::json{{"enabled", true},
                                                                       {"interface", "can0"},
                                                                       {"extension", "asc"},
                                                                       {"device_name", "can01"},
                                                                       {"type", "can"},
                                                                       {"speed", "500000"}}));
    // With no label set, device_name shows the interface name.
    EXPECT_EQ(Send(http, {{"device_command", "info"}}), (nlohmann::json{{"enabled", true},
                                                                        {"interface", "dev0"},
                                                                        {"extension", "raw"},
                                                                        {"device_name", "dev0"},
                                                                        {"type", "http"},
                                                                        {"ip_address", "127.0.0.1"},
                                                                        {"port", "80"}}));
    EXPECT_EQ(Send(ethernet, {{"device_command", "info"}}).size(), 5u);
    EXPECT_TRUE(Send(serial, {{"device_command", "info"}}).contains("speed"));
}

// Deserialize takes a saved JSON description, applies its enabled flag, label and format, and
// answers like a successful set.
TEST_F(TraceInterfaceTest, DeserializeRestoresLabelFlagAndFormat) {
    EXPECT_EQ(ParseReply(can.Deserialize(R"({"enabled":false,"device_name":"front","extension":"pcapng"})")),
              (nlohmann::json{{"return", "0"}, {"status", "OK"}}));
    EXPECT_FALSE(can.IsEnabled());
    EXPECT_EQ("front", can.GetDeviceName());
    EXPECT_EQ("pcapng", can.GetExtension());
    // No format keeps the current one; no label empties it.
    can.Deserialize(R"({"enabled":true,"extension":""})");
    EXPECT_EQ("pcapng", can.GetExtension());
    EXPECT_EQ("", can.GetDeviceName());
    EXPECT_TRUE(can.IsEnabled());
    // Invalid text is no crash: it reads as an empty description.
    EXPECT_EQ(ParseReply(can.Deserialize("{broken"))["return"], "0");
    EXPECT_EQ("can0", can.GetInterfaceName());
}

// ChangeLog picks a new log name; the test writes that file itself with 5 bytes, so the reported
// size is "5".
TEST_F(TraceInterfaceTest, StatusOfExistingLogFile) {
    can.ChangeLog();
    const std::string name = can.GetLogFilename();
    kelvora::test::WriteFile(TRACE_DESTINATION + name, "12345");
    const auto status = Send(can, {{"device_command", "status"}});
    EXPECT_EQ(status["log_filename"], name);
    EXPECT_EQ(status["log_file_size"], "5");
    // Only the length of the modification time text is checked, because its value depends on the
    // clock.
    EXPECT_EQ(status["log_last_modification"].get<std::string>().size(), 15u);
    EXPECT_FALSE(status.contains("error"));
}

TEST_F(TraceInterfaceTest, LabelsThatCannotNameALogFileAreRefused) {
    const nlohmann::json invalid{{"return", "1"}, {"status", "Invalid device name!"}};
    // "can_<label>_<14 digits>.pcapng" must fit in 255 bytes.
    const size_t longest = 255 - std::string("can__20261207153000.pcapng").size();
    // The text around the label takes 26 bytes, so longest is 255 - 26 = 229: a label of 229 bytes
    // is accepted and one of 230 is refused.
    struct Case {
        std::string label;
        bool accepted;
    } cases[] = {
        {"bench/left", false},
        {std::string(300, 'x'), false},
        {std::string(longest + 1, 'x'), false},
        {"a\nb", false},
        {"a\rb", false},
        {std::string("a\0b", 3), false},
        {"", true},
        {"bench left", true},
        {"bench-left.1", true},
        {std::string(longest, 'x'), true},
    };
    // Each row starts from the label "front", so a refusal shows as the label staying "front".
    for (const auto& c : cases) {
        // Dumping the label as JSON prints newline, carriage return and NUL escaped in the failure
        // trace.
        SCOPED_TRACE(nlohmann::json(c.label).dump());
        can.SetName("front");
        const auto reply = Send(can, {{"device_command", "set_name"}, {"value", c.label}});
        if (!c.accepted) {
            EXPECT_EQ(reply, invalid);
            EXPECT_EQ("front", can.GetDeviceName());
            // A saved description with it keeps the current label, and the rest applies.
            EXPECT_EQ(
                ParseReply(can.Deserialize(
                    nlohmann::json{{"enabled", false}, {"device_name", c.label}, {"extension", "pcapng"}}.dump())),
                (nlohmann::json{{"return", "0"}, {"status", "OK"}}));
            EXPECT_EQ("front", can.GetDeviceName());
            EXPECT_FALSE(can.IsEnabled());
            EXPECT_EQ("pcapng", can.GetExtension());
            // The description has just disabled the device and switched it to pcapng; restoring
            // both, along with the asc format, lets the next row start from the same state.
            can.Enable();
            can.SetExtension("asc");
            continue;
        }
        EXPECT_EQ(reply, (nlohmann::json{{"return", "0"}, {"status", "OK"}}));
        EXPECT_EQ(c.label, can.GetDeviceName());
        // An accepted label must also yield a real log file in both can formats: ChangeLog's reply
        // names the new file, and that file must exist under the trace destination.
        for (const char* format : {"asc", "pcapng"}) {
            can.SetExtension(format);
            const auto rotated = ParseReply(can.ChangeLog());
            EXPECT_EQ(rotated["return"], "0") << format << ": " << rotated;
            EXPECT_TRUE(std::filesystem::is_regular_file(TRACE_DESTINATION + rotated.value("log_filename", "")));
        }
        can.SetExtension("asc");
    }
}
