/*
 * Checks the behavior that differs between the four test trace devices: which start routine runs
 * for each format, how start arguments and set words reach the kind's setters, how Deserialize
 * calls those setters, and that a disabled device still starts on request. The test devices record
 * every routine they run in a call log, read with calls.Get(), so expectations compare the exact
 * sequence of calls. TearDown stops all four devices so that no capture outlives its test.
 */
#include <gtest/gtest.h>

#include "each-kind-test.h"
#include "test-support.h"

using kelvora::test::ParseReply;
using Calls = std::vector<std::string>;
using Request = std::unordered_map<std::string, std::string>;

namespace {

const nlohmann::json kWrongFormat{{"return", "1"}, {"status", "Wrong tracing format!"}};
const nlohmann::json kWrongCommand{{"return", "2"}, {"status", "Wrong command !"}};

class TraceKindsTest : public kelvora::test::EachKindTest {
protected:
    TraceKindsTest() : EachKindTest("can0", "ttyS4", "dev3", "e1a0") {}

    void TearDown() override {
        for (TraceInterface* device : std::initializer_list<TraceInterface*>{&can, &serial, &http, &ethernet})
            device->Stop();
    }
};

}  // namespace

// The start routine follows the current format both for Start() and for the "start" word: can runs
// StartAsc, then StartPcapng after the switch. Ethernet is left running for TearDown to stop.
TEST_F(TraceKindsTest, StartFollowsTheFormat) {
    EXPECT_EQ(ParseReply(can.Start())["return"], "0");
    can.Stop();
    can.SetExtension("pcapng");
    can.Handler({{"device_command", "start"}});
    can.Stop();
    serial.Start();
    serial.Stop();
    http.Start();
    http.Stop();
    ethernet.Start();
    EXPECT_EQ(can.calls.Get(), (Calls{"StartAsc", "StartPcapng"}));
    EXPECT_EQ(serial.calls.Get(), (Calls{"StartLog"}));
    EXPECT_EQ(http.calls.Get(), (Calls{"StartRaw"}));
    EXPECT_EQ(ethernet.calls.Get(), (Calls{"StartPcapng"}));
}

// Unlike set_format, Deserialize stores a format the kind does not take; the refusal comes only at
// start, which answers kWrongFormat and leaves the device not tracing.
TEST_F(TraceKindsTest, ForeignFormatFromADescriptionIsRefused) {
    struct Case {
        TraceInterface* device;
        const char* format;
    } cases[] = {{&can, "log"}, {&serial, "asc"}, {&http, "log"}, {&ethernet, "raw"}, {&ethernet, "asc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device->GetType() + " " + c.format);
        c.device->Deserialize(std::string(R"({"enabled":true,"extension":")") + c.format + "\"}");
        EXPECT_EQ(ParseReply(c.device->Handler({{"device_command", "start"}})), kWrongFormat);
        EXPECT_FALSE(c.device->IsTracing());
    }
}

TEST_F(TraceKindsTest, StartArgumentsApplyBeforeTheStart) {
    struct Case {
        std::string name;
        Request request;
        Calls expected;
    } cases[] = {
        {"speed", {{"device_command", "start"}, {"speed", "250000"}}, {"SetSpeed:250000", "StartAsc"}},
        {"empty speed", {{"device_command", "start"}, {"speed", ""}}, {"StartAsc"}},
        {"refused speed", {{"device_command", "start"}, {"speed", "bad"}}, {"SetSpeed:bad", "StartAsc"}},
    };
    // A refused speed still reaches SetSpeed and the start goes on with code 0, while an empty
    // speed skips the setter.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh device per row keeps its call log to that row's calls alone.
        kelvora::test::TestCAN device("can7");
        EXPECT_EQ(ParseReply(device.Handler(c.request)), (nlohmann::json{{"return", "0"}, {"status", "OK"}}))
            << "a refused speed does not show in the start's reply";
        EXPECT_EQ(device.calls.Get(), c.expected);
        device.Stop();
    }
    // The request map is unordered, yet SetAddress comes before SetPort, so that order is fixed by
    // the handler.
    http.Handler({{"device_command", "start"}, {"port", "8081"}});
    http.Stop();
    http.Handler({{"device_command", "start"}, {"port", "9"}, {"ip_address", "10.0.0.2"}});
    EXPECT_EQ(http.calls.Get(), (Calls{"SetPort:8081", "StartRaw", "SetAddress:10.0.0.2", "SetPort:9", "StartRaw"}));
}

// Without a value, set_speed passes the empty string to SetSpeed and answers OK, while a value the
// setter refuses answers code 1.
TEST_F(TraceKindsTest, SetWordsBelongToTheirKinds) {
    EXPECT_EQ(ParseReply(serial.Handler({{"device_command", "set_speed"}})),
              (nlohmann::json{{"return", "0"}, {"status", "OK"}}));
    EXPECT_EQ(serial.calls.Get(), (Calls{"SetSpeed:"}));
    EXPECT_EQ(ParseReply(can.Handler({{"device_command", "set_speed"}, {"value", "bad"}})),
              (nlohmann::json{{"return", "1"}, {"status", "bad speed"}}));
    http.Handler({{"device_command", "set_address"}, {"value", "192.0.2.1"}});
    http.Handler({{"device_command", "set_port"}, {"value", "2000"}});
    EXPECT_EQ(http.calls.Get(), (Calls{"SetAddress:192.0.2.1", "SetPort:2000"}));

    // Set words that belong to another kind are treated as unknown words and answer code 2.
    struct Case {
        TraceInterface* device;
        const char* word;
    } foreign[] = {{&http, "set_speed"},
                   {&ethernet, "set_speed"},
                   {&can, "set_port"},
                   {&serial, "set_address"},
                   {&ethernet, "set_port"}};
    for (const auto& c : foreign) {
        SCOPED_TRACE(c.device->GetType() + " " + c.word);
        EXPECT_EQ(ParseReply(c.device->Handler({{"device_command", c.word}, {"value", "1"}})), kWrongCommand);
    }
}

// Deserialize calls each of the kind's setters even when its key is absent, passing the empty
// string: SetSpeed for serial and SetPort for http. A refused speed does not stop the format from
// applying.
TEST_F(TraceKindsTest, DeserializeCallsTheSettersEvenWithoutKeys) {
    EXPECT_EQ(ParseReply(serial.Deserialize(R"({"enabled":true})")),
              (nlohmann::json{{"return", "0"}, {"status", "OK"}}));
    EXPECT_EQ(serial.calls.Get(), (Calls{"SetSpeed:"}));
    EXPECT_EQ(ParseReply(can.Deserialize(R"({"speed":"bad","extension":"pcapng"})"))["return"], "0");
    EXPECT_EQ("pcapng", can.GetExtension());
    http.Deserialize(R"({"ip_address":"198.51.100.7"})");
    EXPECT_EQ(http.calls.Get(), (Calls{"SetAddress:198.51.100.7", "SetPort:"}));
    EXPECT_EQ(ParseReply(ethernet.Deserialize(R"({"enabled":false})"))["return"], "0");
    EXPECT_FALSE(ethernet.IsEnabled());
}

// The enabled flag does not gate a direct start request, and status then reads ACTIVE.
TEST_F(TraceKindsTest, DisabledDeviceStillStartsOnItsOwnRequest) {
    can.Disable();
    EXPECT_EQ(ParseReply(can.Handler({{"device_command", "start"}}))["return"], "0");
    EXPECT_TRUE(can.IsTracing());
    EXPECT_EQ(ParseReply(can.Handler({{"device_command", "status"}}))["status"], "ACTIVE");
}
