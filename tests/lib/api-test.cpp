/*
 * Tests API::Handler, which routes a string-map request to one of several steps: general command,
 * platform command, trigger list, trigger device, type lists, format get or set, or a trace
 * device. Each step answers with a JSON text or, for a format get, a bare word. ApiTest builds the
 * maps, platform and API in member order, keeps the added devices alive in owning vectors, and
 * stores raw pointers in the maps. DispatchTest adds echo devices whose replies name the receiver
 * and the request it saw. The tests check which step wins when a request carries keys for several.
 * They also check replies to bad names and to throwing devices, and what ends up in the settings,
 * platform and trace destinations and in the log.
 */
#include "api.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "destinations.h"
#include "echo-device.h"
#include "echo-trigger.h"
#include "log-capture.h"
#include "test-devices.h"
#include "test-support.h"

using kelvora::test::EchoDevice;
using kelvora::test::EchoTrigger;
using kelvora::test::ParseReply;
using nlohmann::json;
using Request = std::unordered_map<std::string, std::string>;

namespace {

// Members are destroyed in reverse order, so the owned devices go before api and platform. api is
// built after traces, triggers and platform, which it is constructed from.
class ApiTest : public ::testing::Test {
protected:
    kelvora::test::TraceRoot root;
    std::map<std::string, TraceInterface*> traces;
    std::map<std::string, TriggerInterface*> triggers;
    Platform platform{traces};
    API api{traces, triggers, platform};
    std::vector<std::unique_ptr<TraceInterface>> ownedTraces;
    std::vector<std::unique_ptr<TriggerInterface>> ownedTriggers;

    // Builds Device from the name alone and registers it under that key, replacing any earlier
    // entry of the same key while its owner stays in ownedTraces. The reference returned lets a
    // test reach the concrete type, for example GetExtension.
    template <class Device>
    Device& AddTrace(const std::string& name) {
        auto device = std::make_unique<Device>(name);
        Device& added = *device;
        traces[name] = device.get();
        ownedTraces.push_back(std::move(device));
        return added;
    }

    // Each trigger is an EchoTrigger built with the fixture's platform and registered under its
    // name.
    void AddTrigger(const std::string& name) {
        ownedTriggers.push_back(std::make_unique<EchoTrigger>(name, platform));
        triggers[name] = ownedTriggers.back().get();
    }

    // The request is taken by value, so any keys Handler adds land in this copy.
    // DevicesGetACopyWithTheKeysReadBefore calls api.Handler directly to see the caller's map
    // change.
    std::string Send(Request request) { return api.Handler(request); }

    // This is the dump of the DataInterface singleton, which the list tests use as the text of an
    // empty list reply.
    static std::string EmptyList() { return DataInterface::GetInstance()->Dump(); }
    // Both values are strings, so success is "0" and not the number 0.
    static json Doc(const std::string& code, const std::string& status) {
        return json{{"return", code}, {"status", status}};
    }
};

// One request against the devices of DispatchTest: the reply it must get.
struct Route {
    Request request;
    json reply;
};

// The trigger set_interface shares its name with the set-interface step, so tests can show that
// the step wins over the device.
class DispatchTest : public ApiTest {
protected:
    void SetUp() override {
        AddTrace<EchoDevice<kelvora::test::TestCAN>>("can0");
        AddTrace<EchoDevice<kelvora::test::TestSerial>>("ttyUSB0");
        AddTrigger("ttyACM0");
        AddTrigger("set_interface");
    }
};

}  // namespace

// Each row is compared after parsing. Command words are case-sensitive ("INFO" is wrong), and an
// unknown word, a missing device command or an empty one all give code 2. A type lookup with an
// unknown device name gives code 1. The trigger list is expected in alphabetical order,
// set_interface before ttyACM0.
TEST_F(DispatchTest, EachStepReachesItsReceiver) {
    const json version{{"version", "0.1.71"}};
    const json notFound = Doc("1", "Device not found !");
    const json wrongCommand = Doc("2", "Wrong command !");
    const Route routes[] = {
        {{{"command", "info"}}, version},
        // The first step wins over a device start given by the route.
        {{{"type", "can"}, {"device_name", "can0"}, {"device_command", "start"}, {"command", "info"}}, version},
        {{{"command", "INFO"}}, wrongCommand},
        {{{"command", "foo"}}, wrongCommand},
        {{{"platform_command", "is_active"}}, Doc("0", "NOT_ACTIVE")},
        {{{"platform_command", "is_active"}, {"type_command", "device_list"}, {"type", "can"}}, Doc("0", "NOT_ACTIVE")},
        {{{"trigger_command", "device_list"}}, json{"set_interface", "ttyACM0"}},
        {{{"trigger_command", "foo"}}, wrongCommand},
        {{{"trigger_device", "nope"}, {"trigger_device_command", "info"}}, notFound},
        {{{"type", "can"}, {"type_command", "device_list"}}, json{"can0"}},
        {{{"type", "serial"}, {"type_command", "device_list"}}, json{"ttyUSB0"}},
        {{{"type", "can"}, {"type_command", "format_list"}}, json{"asc", "pcapng"}},
        {{{"type", "http"}, {"type_command", "format_list"}}, json{"raw", "pcapng"}},
        {{{"type", "can"}, {"type_command", "foo"}}, wrongCommand},
        {{{"type", "can"}, {"device_name", "nope"}, {"device_command", "info"}}, notFound},
        {{{"type", "can"}, {"device_name", "can0"}}, wrongCommand},
        {{{"type", "can"}, {"device_name", "can0"}, {"device_command", ""}}, wrongCommand},
        {{}, wrongCommand},
    };
    for (const auto& route : routes) {
        // Printing the request as JSON names the failing row in the test output.
        SCOPED_TRACE(json(route.request).dump());
        EXPECT_EQ(route.reply, ParseReply(Send(route.request)));
    }
}

// Each case carries keys for two steps, and the expected reply is the earlier step's. Where the
// earlier step's word is unknown, as "foo" in the first, "other trigger word" and "other type
// word" cases, the request falls through to a later step instead of being answered "Wrong command
// !".
TEST_F(DispatchTest, EarlierStepsWinAndUnmatchedWordsFallThrough) {
    const json notActive = Doc("0", "NOT_ACTIVE");
    const json triggerList{"set_interface", "ttyACM0"};
    struct Case {
        const char* what;
        Request request;
        json reply;            // the whole reply; a bare word as a JSON string
        std::string receiver;  // or only the device that answered
    } cases[] = {
        {"other command word", {{"command", "foo"}, {"platform_command", "is_active"}}, notActive, ""},
        {"platform before trigger list",
         {{"platform_command", "is_active"}, {"trigger_command", "device_list"}},
         notActive,
         ""},
        {"trigger list before set_interface",
         {{"trigger_command", "device_list"}, {"trigger_device", "set_interface"}, {"trigger_device_command", "x"}},
         triggerList,
         ""},
        {"other trigger word", {{"trigger_command", "foo"}, {"device_type", "can"}}, "asc", ""},
        {"trigger device before type lists",
         {{"trigger_device", "ttyACM0"},
          {"trigger_device_command", "info"},
          {"type", "can"},
          {"type_command", "device_list"}},
         {},
         "ttyACM0"},
        {"missing trigger device before type lists",
         {{"trigger_device", "nope"},
          {"trigger_device_command", "info"},
          {"type", "can"},
          {"type_command", "device_list"}},
         Doc("1", "Device not found !"),
         ""},
        {"type lists before set-format",
         {{"type", "can"}, {"type_command", "format_list"}, {"device_type", "can"}, {"type_format", "pcapng"}},
         json{"asc", "pcapng"},
         ""},
        {"other type word", {{"type", "can"}, {"type_command", "foo"}, {"device_type", "serial"}}, "log", ""},
        {"get-format before a device command",
         {{"device_type", "can"}, {"type", "can"}, {"device_name", "can0"}, {"device_command", "info"}},
         "asc",
         ""},
    };
    // Format gets answer a bare word that is not JSON. Parsing without exceptions yields a
    // discarded value, which is replaced by the text as a JSON string so both kinds compare with
    // c.reply.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = Send(c.request);
        json reply = json::parse(text, nullptr, false);
        if (reply.is_discarded()) reply = text;
        // An empty receiver compares the whole reply. Otherwise only the receiver field is
        // compared, because echo replies also carry the request.
        if (c.receiver.empty())
            EXPECT_EQ(c.reply, reply) << text;
        else
            EXPECT_EQ(c.receiver, reply.value("receiver", "")) << text;
    }
    // None of them reached the set-format step or set_interface.
    EXPECT_EQ("asc", Send({{"device_type", "can"}}));
    // The settings file is written by the set-interface step, as
    // SetInterfaceWinsOverATriggerOfThatName shows. Its absence proves no case reached that step.
    EXPECT_FALSE(std::filesystem::exists(SETTINGS_DESTINATION));
}

// An unknown or empty type name gives the empty-list text for both device and format lists, not an
// error reply.
TEST_F(DispatchTest, ListsOfUnknownTypesAreEmpty) {
    for (const Request& request : {Request{{"type", "foo"}, {"type_command", "device_list"}},
                                   Request{{"type", "foo"}, {"type_command", "format_list"}},
                                   Request{{"type", ""}, {"type_command", "device_list"}}}) {
        SCOPED_TRACE(json(request).dump());
        EXPECT_EQ(EmptyList(), Send(request));
    }
}

// With no trigger devices at all, the trigger list is also the empty-list text.
TEST_F(ApiTest, NoTriggerDevicesListNothing) { EXPECT_EQ(EmptyList(), Send({{"trigger_command", "device_list"}})); }

// can0's display name becomes "can01", yet lookup still uses the map key, compared
// case-sensitively. The given type, ethernet or none, does not restrict the search.
TEST_F(DispatchTest, DevicesAreFoundByKeyWhateverTheType) {
    traces["can0"]->SetName("can01");
    struct Case {
        Request request;
        std::string receiver;  // empty: "Device not found !"
    } cases[] = {
        {{{"type", "ethernet"}, {"device_name", "can0"}, {"device_command", "info"}}, "can0"},
        {{{"device_name", "ttyUSB0"}, {"device_command", "anything"}}, "ttyUSB0"},
        {{{"type", "can"}, {"device_name", "can01"}, {"device_command", "info"}}, ""},
        {{{"type", "can"}, {"device_name", "CAN0"}, {"device_command", "info"}}, ""},
        {{{"trigger_device", "ttyACM0"}, {"trigger_device_command", "info"}}, "ttyACM0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.request).dump());
        const json reply = ParseReply(Send(c.request));
        if (c.receiver.empty())
            EXPECT_EQ(Doc("1", "Device not found !"), reply);
        else
            EXPECT_EQ(c.receiver, reply.value("receiver", ""));
    }
}

// The expected map holds the four keys sent plus every routing key Handler reads, each added as an
// empty string when absent. The echo device sees that copy, and the caller's map ends up the same.
// trigger_value is not a routing key; it reaches the trigger device unchanged.
TEST_F(DispatchTest, DevicesGetACopyWithTheKeysReadBefore) {
    Request request{{"type", "can"}, {"device_name", "can0"}, {"device_command", "start"}, {"speed", "500000"}};
    const json reply = ParseReply(api.Handler(request));
    const json expected{{"type", "can"},         {"device_name", "can0"}, {"device_command", "start"},
                        {"speed", "500000"},     {"command", ""},         {"platform_command", ""},
                        {"trigger_command", ""}, {"trigger_device", ""},  {"trigger_device_command", ""},
                        {"type_command", ""},    {"type_format", ""},     {"device_type", ""}};
    EXPECT_EQ(expected, reply.value("request", json()));
    // The caller's map holds the same keys afterwards.
    EXPECT_EQ(expected, json(request));

    Request trigger{{"trigger_device", "ttyACM0"}, {"trigger_device_command", "set_name"}, {"trigger_value", "x"}};
    const json triggerReply = ParseReply(api.Handler(trigger));
    EXPECT_EQ("ttyACM0", triggerReply.value("receiver", ""));
    const json seen = triggerReply.value("request", json::object());
    EXPECT_EQ("x", seen.value("trigger_value", ""));
    EXPECT_EQ("set_name", seen.value("trigger_device_command", ""));
}

// The step answers itself, so no receiver appears. It stores the command value, even an empty one,
// under "trigger-interface" in the settings file. The default "?" tells a missing key apart from
// an empty value.
TEST_F(DispatchTest, SetInterfaceWinsOverATriggerOfThatName) {
    for (const std::string interface : {"eth0", ""}) {
        SCOPED_TRACE(interface);
        const json reply =
            ParseReply(Send({{"trigger_device", "set_interface"}, {"trigger_device_command", interface}}));
        EXPECT_FALSE(reply.contains("receiver"));
        EXPECT_EQ("0", reply.value("return", ""));
        EXPECT_EQ(interface, ParseReply(kelvora::test::ReadFile(SETTINGS_DESTINATION)).value("trigger-interface", "?"));
    }
}

// shutdown runs the program named poweroff. The ".args" file each recorder leaves in the stub
// folder shows which program ran.
TEST_F(ApiTest, PowerCommandsRunTheirPrograms) {
    kelvora::test::StubPath stubs;
    stubs.AddRecorder("reboot");
    stubs.AddRecorder("poweroff");
    const struct {
        std::string command;
        std::string program;
    } cases[] = {{"reboot", "reboot"}, {"shutdown", "poweroff"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(Doc("0", "OK"), ParseReply(Send({{"command", c.command}})));
        EXPECT_TRUE(std::filesystem::exists(stubs.dir() + "/" + c.program + ".args"));
    }
}

// Names with at most one digit come first and several-digit names last, each group in string
// order. "can9" precedes "canx" because '9' sorts before 'x'. "a1b2" has two digits, so it joins
// can10, can100 and can11 and sorts ahead of them. Serial and HTTP devices stay out of the CAN
// list, and ethernet has none.
TEST_F(ApiTest, DeviceListPutsNamesWithSeveralDigitsLast) {
    for (int i = 0; i <= 11; ++i) AddTrace<kelvora::test::TestCAN>("can" + std::to_string(i));
    AddTrace<kelvora::test::TestCAN>("can100");
    AddTrace<kelvora::test::TestCAN>("a1b2");  // digits apart still count
    AddTrace<kelvora::test::TestCAN>("canx");
    AddTrace<kelvora::test::TestSerial>("ttyUSB0");
    AddTrace<kelvora::test::TestHTTP>("dev3");
    const json expected{"can0", "can1", "can2", "can3", "can4",  "can5",   "can6", "can7",
                        "can8", "can9", "canx", "a1b2", "can10", "can100", "can11"};
    EXPECT_EQ(expected, ParseReply(Send({{"type", "can"}, {"type_command", "device_list"}})));
    EXPECT_EQ(json{"ttyUSB0"}, ParseReply(Send({{"type", "serial"}, {"type_command", "device_list"}})));
    EXPECT_EQ(json{"dev3"}, ParseReply(Send({{"type", "http"}, {"type_command", "device_list"}})));
    EXPECT_EQ(EmptyList(), Send({{"type", "ethernet"}, {"type_command", "device_list"}}));
}

// The reply is the bare extension, not JSON; an unknown type answers an empty string.
TEST_F(ApiTest, GetFormatAnswersTheBareWord) {
    const struct {
        std::string type, format;
    } cases[] = {{"can", "asc"}, {"ethernet", "pcapng"}, {"http", "raw"}, {"serial", "log"}, {"foo", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(c.format, Send({{"device_type", c.type}}));
    }
}

// A format the type cannot record is refused with code 1. pcapng then switches both CAN devices
// and the type's stored format, leaving serial at log. In the last request can1, which no device
// key names, returns to asc, so the set-format step handled it.
TEST_F(ApiTest, SetFormatSwitchesEveryDeviceOfTheType) {
    auto& can0 = AddTrace<kelvora::test::TestCAN>("can0");
    auto& can1 = AddTrace<kelvora::test::TestCAN>("can1");
    auto& serial = AddTrace<kelvora::test::TestSerial>("ttyUSB0");

    // A format the type cannot record in changes nothing.
    EXPECT_EQ(Doc("1", "Wrong tracing format!"), ParseReply(Send({{"device_type", "can"}, {"type_format", "log"}})));
    EXPECT_EQ("asc", Send({{"device_type", "can"}}));
    EXPECT_EQ("asc", can0.GetExtension());

    EXPECT_EQ(Doc("0", "OK"), ParseReply(Send({{"device_type", "can"}, {"type_format", "pcapng"}})));
    EXPECT_EQ("pcapng", Send({{"device_type", "can"}}));
    EXPECT_EQ("pcapng", can0.GetExtension());
    EXPECT_EQ("pcapng", can1.GetExtension());
    EXPECT_EQ("log", serial.GetExtension());
    EXPECT_EQ("log", Send({{"device_type", "serial"}}));

    // The set-format route takes precedence over a device command in the map.
    EXPECT_EQ(
        Doc("0", "OK"),
        ParseReply(Send(
            {{"device_type", "can"}, {"type_format", "asc"}, {"device_name", "can0"}, {"device_command", "start"}})));
    EXPECT_EQ("asc", can1.GetExtension());
}

// Without devices the reply is "Device not found !", yet the stored format of a known type still
// changes. An unknown type stays empty.
TEST_F(ApiTest, SetFormatWithoutDevicesOfTheType) {
    const struct {
        std::string type, format, after;
    } cases[] = {
        {"http", "pcapng", "pcapng"},  // kept for the type as it came
        {"ethernet", "raw", "raw"},
        {"foo", "asc", ""},  // no type gains an entry
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + "/" + c.format);
        EXPECT_EQ(Doc("1", "Device not found !"),
                  ParseReply(Send({{"device_type", c.type}, {"type_format", c.format}})));
        EXPECT_EQ(c.after, Send({{"device_type", c.type}}));
    }
}

namespace {

// A CAN device on a volume that fails under it: each operation throws what
// the file-system calls throw.
class FailingVolumeCAN : public kelvora::test::TestCAN {
public:
    using TestCAN::TestCAN;
    // The error carries EROFS, so the test expects that errno as the return text and the error's
    // message in the status.
    std::string ChangeLog() override {
        throw std::filesystem::filesystem_error("cannot create directory", TRACE_DESTINATION,
                                                std::make_error_code(std::errc::read_only_file_system));
    }
    std::string StartAsc() override { throw std::runtime_error("log writer gone"); }
};

}  // namespace

// A filesystem_error is answered with its error value as the code, and any other exception with
// "1". Each message appears both in the status and in the log. The last check shows the failed
// start left can0 not active.
TEST_F(ApiTest, DeviceFailuresAreAnsweredAsReplies) {
    AddTrace<FailingVolumeCAN>("can0");
    kelvora::test::LogCapture log;
    struct Row {
        const char* command;
        std::string code, reason;
    } rows[] = {
        {"change_logfile", std::to_string(EROFS), "Read-only file system"},
        {"start", "1", "log writer gone"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        // A dispatcher of its own: failure lines of one dispatcher are bounded.
        API dispatcher{traces, triggers, platform};
        Request request{{"device_name", "can0"}, {"device_command", row.command}};
        const json reply = ParseReply(dispatcher.Handler(request));
        EXPECT_EQ(reply["return"], row.code);
        EXPECT_NE(reply["status"].get<std::string>().find(row.reason), std::string::npos) << reply;
        EXPECT_NE(log.Text().find(row.reason), std::string::npos) << log.Text();
    }
    EXPECT_EQ(ParseReply(Send({{"device_name", "can0"}, {"device_command", "status"}}))["status"], "NOT_ACTIVE");
}

namespace {

// A CAN device whose start fails with a text that a client chose (a label
// or a file name can end up in what a file-system call reports).
class ClientTextFailureCAN : public kelvora::test::TestCAN {
public:
    using TestCAN::TestCAN;
    // The message contains a newline, an escape sequence and a backslash, which must not reach the
    // log as raw characters.
    std::string StartAsc() override { throw std::runtime_error("cannot open can_a\nforged line\x1b[2J\\_1.asc"); }
};

}  // namespace

// All 50 failures are answered with the raw text, but within the first second only one escaped log
// line is written. After 1.1 s the next failure logs again with the count of the 49 lines held
// back.
TEST_F(ApiTest, FailureLinesAreEscapedAndAtMostOneASecond) {
    AddTrace<ClientTextFailureCAN>("can0");
    kelvora::test::LogCapture log("%v");
    const std::string what = "cannot open can_a\nforged line\x1b[2J\\_1.asc";
    const std::string line = "Request failed: cannot open can_a\\nforged line\\x1b[2J\\\\_1.asc";
    for (int i = 0; i < 50; ++i) {
        const json reply = ParseReply(Send({{"device_name", "can0"}, {"device_command", "start"}}));
        ASSERT_EQ(reply, Doc("1", what)) << "every failure is answered";
    }
    EXPECT_EQ(log.Lines(), std::vector<std::string>{line}) << "one line, escaped";

    // Waiting just over one second opens the next window for a log line.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(ParseReply(Send({{"device_name", "can0"}, {"device_command", "start"}})), Doc("1", what));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{line, line + " (49 more left out)"}));
}

namespace {

// A trigger device that never watches anything, with the base's handler.
class QuietTrigger : public TriggerInterface {
public:
    using TriggerInterface::TriggerInterface;
    // Does nothing, so the base class's handler is tested without a watch running.
    void CheckForTrigger() override {}
};

}  // namespace

// Every refused name is rejected by device set_name, trigger set_name and platform save. For load,
// get and remove, only a name containing NUL is refused as invalid. Other refused names get "does
// not exist", or OK from remove. Afterwards a multi-byte name is accepted everywhere and comes
// back unchanged in info, in the platform list and in the settings written by load.
TEST_F(ApiTest, NamesMustBeUtf8WithoutNul) {
    auto& can0 = AddTrace<kelvora::test::TestCAN>("can0");
    ownedTriggers.push_back(std::make_unique<QuietTrigger>("ttyUSB1", platform));
    triggers["ttyUSB1"] = ownedTriggers.back().get();
    const auto SetLabel = [&](const std::string& name) {
        return ParseReply(Send({{"device_name", "can0"}, {"device_command", "set_name"}, {"value", name}}));
    };
    const auto SetTriggerName = [&](const std::string& name) {
        return ParseReply(
            Send({{"trigger_device", "ttyUSB1"}, {"trigger_device_command", "set_name"}, {"trigger_value", name}}));
    };
    const auto PlatformCommand = [&](const std::string& command, const std::string& name) {
        return ParseReply(Send({{"platform_command", command}, {"platform_command_detail", name}}));
    };

    const std::string refused[] = {
        "lab\xff"
        "el",                       // the byte a client sends as %FF
        "lab\xc3",                  // a sequence cut short
        "\xc0\xaf",                 // "/" in an overlong form
        "\xed\xa0\x80",             // a UTF-16 surrogate
        "\xf4\x90\x80\x80",         // above U+10FFFF
        std::string("lab\0el", 6),  // NUL, as %00 arrives
    };
    for (const auto& name : refused) {
        SCOPED_TRACE(::testing::PrintToString(name));
        EXPECT_EQ(SetLabel(name), Doc("1", "Invalid device name!"));
        EXPECT_EQ(SetTriggerName(name), Doc("1", "Invalid device name!"));
        EXPECT_EQ(PlatformCommand("save", name), Doc("1", "Invalid platform name!"));
        // A file saved earlier under such a name stays reachable; NUL names none.
        const bool nul = name.find('\0') != std::string::npos;
        const json missing = nul ? Doc("1", "Invalid platform name!") : Doc("1", "Platform does not exist!");
        EXPECT_EQ(PlatformCommand("load", name), missing);
        EXPECT_EQ(PlatformCommand("get", name), missing);
        EXPECT_EQ(PlatformCommand("remove", name), nul ? Doc("1", "Invalid platform name!") : Doc("0", "OK"));
    }
    EXPECT_EQ(can0.GetDeviceName(), "can0");
    EXPECT_EQ(triggers["ttyUSB1"]->GetDeviceName(), "ttyUSB1");
    // The platform folder may exist but must be empty, so no refused name was saved.
    EXPECT_FALSE(std::filesystem::exists(PLATFORM_DESTINATION) && !std::filesystem::is_empty(PLATFORM_DESTINATION));
    EXPECT_FALSE(std::filesystem::exists(SETTINGS_DESTINATION));

    // Names beyond ASCII come back as they were given.
    const std::string label = "b\xc3\xa4nch \xf0\x9f\x9a\x97";
    EXPECT_EQ(SetLabel(label), Doc("0", "OK"));
    EXPECT_EQ(ParseReply(Send({{"device_name", "can0"}, {"device_command", "info"}}))["device_name"], label);
    EXPECT_EQ(SetTriggerName(label), Doc("0", "OK"));
    EXPECT_EQ(ParseReply(Send({{"trigger_device", "ttyUSB1"}, {"trigger_device_command", "info"}}))["device_name"],
              label);
    EXPECT_EQ(PlatformCommand("save", label), Doc("0", "OK"));
    EXPECT_EQ(ParseReply(Send({{"platform_command", "list"}})), json::array({label}));
    EXPECT_EQ(PlatformCommand("load", label), Doc("0", "OK"));
    EXPECT_EQ(ParseReply(kelvora::test::ReadFile(SETTINGS_DESTINATION))["platform"], label);
}

// Whatever change_logfile does without the trace root, the reply must have both keys, any failure
// must have a non-empty status, and the device must not start tracing.
TEST_F(ApiTest, ChangeLogBeforeTheTraceRootExistsAnswersAReply) {
    auto& can0 = AddTrace<kelvora::test::TestCAN>("can0");
    std::filesystem::remove(TRACE_DESTINATION);
    const json reply = ParseReply(Send({{"device_name", "can0"}, {"device_command", "change_logfile"}}));
    ASSERT_TRUE(reply.contains("return")) << reply;
    ASSERT_TRUE(reply.contains("status")) << reply;
    if (reply["return"] != "0") {
        EXPECT_NE(reply["status"], "") << reply;
    }
    EXPECT_FALSE(can0.IsTracing());
}
