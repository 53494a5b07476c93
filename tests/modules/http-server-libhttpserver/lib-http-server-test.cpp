/*
 * Runs a LibHTTPServer on a free port with the daemon's route patterns, backed by an API that
 * holds echo devices, and drives it with real HTTP requests. The tests cover routing, methods,
 * argument decoding, reply headers and errors. SetUp fills the trace and trigger maps, registers
 * the routes, runs Start on its own thread and polls until the server runs; TearDown stops it and
 * joins the thread. The devices echo each request, so a reply shows which fields reached them.
 */
#include "lib-http-server.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "api.h"
#include "daemon-routes.h"
#include "echo-device.h"
#include "echo-trigger.h"
#include "platform.h"
#include "test-devices.h"
#include "test-support.h"
#include "trigger-interface.h"

using kelvora::test::EchoTrigger;
using kelvora::test::HttpRequest;
using kelvora::test::HttpResponse;
using kelvora::test::ParseReply;
using nlohmann::json;
using namespace std::string_literals;
using Request = std::unordered_map<std::string, std::string>;

namespace {

// Echoes the request; "explode" throws.
class EchoCAN : public kelvora::test::EchoDevice<kelvora::test::TestCAN> {
public:
    using EchoDevice::EchoDevice;
    // The request arrives by value, so operator[] adding a missing key changes only this copy.
    std::string Handler(Request request) override {
        if (request["device_command"] == "explode") throw std::runtime_error("device failed");
        return EchoDevice::Handler(request);
    }
};

// Tells the tests when the server runs.
class StoppableServer : public LibHTTPServer {
public:
    using LibHTTPServer::LibHTTPServer;
    bool Running() { return server.is_running(); }
};

class LibHTTPServerTest : public ::testing::Test {
protected:
    kelvora::test::TraceRoot root;
    // Declared before platform and api so that these maps exist when those members are constructed
    // from them; they are filled later, in SetUp.
    std::map<std::string, TraceInterface*> traces;
    std::map<std::string, TriggerInterface*> triggers;
    Platform platform{traces};
    API api{traces, triggers, platform};
    EchoCAN can0{"can0"};
    EchoCAN can1{"can1"};
    kelvora::test::TestSerial serial{"ttyUSB0"};
    EchoTrigger trigger{"ttyUSB0", platform};
    // Members start in declaration order, so the port is chosen before rest is built with it.
    const unsigned short port = kelvora::test::FreePort();
    StoppableServer rest{api, port};
    std::thread serving;

    // Routes are registered before Start, and the test waits up to 10 s for the server to report
    // that it runs.
    void SetUp() override {
        traces = {{"can0", &can0}, {"can1", &can1}, {"ttyUSB0", &serial}};
        triggers = {{"ttyUSB0", &trigger}};
        for (const auto& pattern : kelvora::test::kDaemonRoutePatterns) rest.RegisterURL(pattern);
        serving = std::thread([this] { rest.Start(); });
        ASSERT_TRUE(kelvora::test::WaitUntil([this] { return rest.Running(); }, std::chrono::seconds(10)));
    }

    void TearDown() override {
        // Stop comes first so that Start returns on the serving thread and the join can finish.
        rest.Stop();
        serving.join();
    }

    HttpResponse Get(const std::string& target) { return HttpRequest(port, "GET", target); }

    static std::string Header(const HttpResponse& response, const std::string& name) {
        const auto found = response.headers.find(name);
        return found == response.headers.end() ? "<none>" : found->second;
    }

    // Every REST reply, error replies included, comes with status 200, plain text and an open CORS
    // origin.
    static void ExpectRestAnswer(const HttpResponse& response) {
        EXPECT_EQ(200, response.status);
        EXPECT_EQ("text/plain", Header(response, "content-type"));
        EXPECT_EQ("*", Header(response, "access-control-allow-origin"));
    }
};

}  // namespace

TEST_F(LibHTTPServerTest, EveryMethodGetsTheSameAnswer) {
    for (const std::string method : {"GET", "POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        const auto response = HttpRequest(port, method, "/info");
        ExpectRestAnswer(response);
        EXPECT_EQ(json({{"version", "0.1.71"}}), ParseReply(response.body));
    }
}

// An unknown first word, or /platform with no command, answers return 2; an unknown device answers
// return 1.
TEST_F(LibHTTPServerTest, RoutesReachTheirSteps) {
    const struct {
        std::string target;
        json reply;
    } cases[] = {
        {"/foo", {{"return", "2"}, {"status", "Wrong command !"}}},
        {"/platform/is_active", {{"return", "0"}, {"status", "NOT_ACTIVE"}}},
        {"/platform", {{"return", "2"}, {"status", "Wrong command !"}}},
        {"/can/device_list", {"can0", "can1"}},
        {"/can/format_list", {"asc", "pcapng"}},
        {"/trigger/device_list", {"ttyUSB0"}},
        {"/ethernet/nope/info", {{"return", "1"}, {"status", "Device not found !"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto response = Get(c.target);
        ExpectRestAnswer(response);
        EXPECT_EQ(c.reply, ParseReply(response.body));
    }
}

// get_format answers with a bare word, not JSON; set_format on "can" switches every CAN device, so
// both can0 and can1 change.
TEST_F(LibHTTPServerTest, FormatRoutesAnswerBareWordsAndSwitchDevices) {
    const auto before = Get("/get_format/can");
    ExpectRestAnswer(before);
    EXPECT_EQ("asc", before.body);

    ExpectRestAnswer(Get("/set_format/can/pcapng"));
    EXPECT_EQ("pcapng", can0.GetExtension());
    EXPECT_EQ("pcapng", can1.GetExtension());
    EXPECT_EQ("pcapng", Get("/get_format/can").body);
}

// The trigger pattern puts "info" into trigger_device_command and "x" into trigger_value.
TEST_F(LibHTTPServerTest, TriggerRouteWinsOverTheGenericOne) {
    const auto response = Get("/trigger/ttyUSB0/info/x");
    ExpectRestAnswer(response);
    const json reply = ParseReply(response.body);
    EXPECT_EQ("ttyUSB0", reply.value("receiver", ""));
    const json request = reply.value("request", json::object());
    EXPECT_EQ("x", request.value("trigger_value", ""));
    EXPECT_EQ("info", request.value("trigger_device_command", ""));
    // The generic pattern would have supplied these.
    EXPECT_FALSE(request.contains("type"));
    EXPECT_FALSE(request.contains("value"));
}

// Query and form fields merge with path fields into the device request; %20 in a path word decodes
// to a space, and "type" comes from the first path word.
TEST_F(LibHTTPServerTest, QueryAndFormArgumentsReachTheDevice) {
    const struct {
        std::string method, target, body;
        json request;
    } cases[] = {
        {"GET", "/can/can0/start?speed=500000", "", {{"device_name", "can0"}, {"speed", "500000"}}},
        {"POST", "/can/can1/start", "speed=250000", {{"device_name", "can1"}, {"speed", "250000"}}},
        {"PUT", "/can/can0/set_name/a%20b?x=1", "y=2", {{"value", "a b"}, {"x", "1"}, {"y", "2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto response = HttpRequest(port, c.method, c.target, c.body, "application/x-www-form-urlencoded");
        ExpectRestAnswer(response);
        const json seen = ParseReply(response.body).value("request", json::object());
        // Only the listed keys are checked; other fields in the echoed request are allowed.
        for (const auto& [key, value] : c.request.items()) EXPECT_EQ(value, seen.value(key, "<none>")) << key;
        EXPECT_EQ("can", seen.value("type", ""));
    }
}

// A path that matches no registered pattern gets a 404 without the CORS header.
TEST_F(LibHTTPServerTest, UnknownPathsGetNotFoundWithoutTheHeader) {
    for (const std::string target : {"/", "/a/b/c/d/e"}) {
        SCOPED_TRACE(target);
        const auto response = Get(target);
        EXPECT_EQ(404, response.status);
        EXPECT_EQ("<none>", Header(response, "access-control-allow-origin"));
    }
}

TEST_F(LibHTTPServerTest, FailingDeviceDoesNotStopTheServer) {
    // The dispatcher answers a device's failure with a reply document.
    const auto failed = Get("/can/can0/explode");
    ExpectRestAnswer(failed);
    EXPECT_EQ(json({{"return", "1"}, {"status", "device failed"}}), ParseReply(failed.body));
    // The same server still answers the next request normally.
    const auto next = Get("/can/can0/info");
    ExpectRestAnswer(next);
    EXPECT_EQ("can0", ParseReply(next.body).value("receiver", ""));
}

// An encoded NUL or "/" reaches the checks of the platform store and of a
// device with the rest of its word, which refuse it; nothing is done with
// a part of the word.
TEST_F(LibHTTPServerTest, EncodedNulAndSlashReachTheChecksWhole) {
    // nulvictim exists first, so a name cut off at the NUL ("/remove/nulvictim%00other") would
    // remove a real entry.
    ASSERT_EQ(json({{"return", "0"}, {"status", "OK"}}), ParseReply(Get("/platform/save/nulvictim").body));
    const json badPlatform = {{"return", "1"}, {"status", "Invalid platform name!"}};
    const json badLabel = {{"return", "1"}, {"status", "Invalid device name!"}};
    const std::string form = "application/x-www-form-urlencoded";
    // A NUL or encoded slash is tried in a path word, a query field, a urlencoded body and a
    // multipart part.
    const struct {
        std::string method, target, body, type;
        json reply;
    } cases[] = {
        {"GET", "/platform/save/nulnew%00tail", "", "", badPlatform},
        {"GET", "/platform/save?platform_command_detail=qnul%00x", "", "", badPlatform},
        {"GET", "/platform/remove/nulvictim%00other", "", "", badPlatform},
        {"GET", "/platform/get/a%2Fb", "", "", badPlatform},
        {"GET", "/platform/get?platform_command_detail=a%2Fb", "", "", badPlatform},
        {"GET", "/serial/ttyUSB0/set_name/lab%00el", "", "", badLabel},
        {"GET", "/serial/ttyUSB0/set_name/a%2Fb", "", "", badLabel},
        {"GET", "/serial/ttyUSB0/set_name?value=a%2Fb", "", "", badLabel},
        {"POST", "/serial/ttyUSB0/set_name", "value=lab%00el", form, badLabel},
        {"POST", "/serial/ttyUSB0/set_name",
         kelvora::test::MultipartPart("value", "lab\0el"s) + kelvora::test::kMultipartEnd,
         kelvora::test::kMultipartType, badLabel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto response = HttpRequest(port, c.method, c.target, c.body, c.type);
        ExpectRestAnswer(response);
        EXPECT_EQ(c.reply, ParseReply(response.body));
    }
    // Only nulvictim is left: no cut-off name was saved, and nulvictim was not removed.
    EXPECT_EQ(json({"nulvictim"}), ParseReply(Get("/platform/list").body));
    // The serial device keeps its name after every refused label.
    EXPECT_EQ("ttyUSB0", ParseReply(Get("/serial/ttyUSB0/info").body).value("device_name", ""));
}

TEST_F(LibHTTPServerTest, FormFieldsOfEitherEncodingReachTheDeviceWhateverTheMethod) {
    // PATCH is included to show that form fields reach the device for any method that carries a
    // body.
    for (const std::string method : {"POST", "PUT", "DELETE", "PATCH"}) {
        for (const bool multipart : {false, true}) {
            // The label is unique to each method and encoding, so each info check shows that this
            // request set the name.
            const std::string label = "form-" + method + (multipart ? "-multipart" : "-urlencoded");
            SCOPED_TRACE(label);
            const auto response =
                multipart ? HttpRequest(port, method, "/serial/ttyUSB0/set_name",
                                        kelvora::test::MultipartPart("value", label) + kelvora::test::kMultipartEnd,
                                        kelvora::test::kMultipartType)
                          : HttpRequest(port, method, "/serial/ttyUSB0/set_name", "value=" + label,
                                        "application/x-www-form-urlencoded");
            ExpectRestAnswer(response);
            EXPECT_EQ(json({{"return", "0"}, {"status", "OK"}}), ParseReply(response.body));
            EXPECT_EQ(label, ParseReply(Get("/serial/ttyUSB0/info").body).value("device_name", ""));
        }
    }
}
