/*
 * Checks how the webserver routes requests to a registered probe resource, using path patterns
 * with literal words and {name} pieces. Each test registers the probe, starts the server for its
 * own scope and sends real requests on the fixture's port. It then compares the parsed reply body
 * with the argument map the probe should have received. The cases cover every HTTP method, pattern
 * precedence, query and form arguments, percent-decoding of path pieces, unmatched paths and which
 * registrations are refused.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "daemon-routes.h"
#include "probe-server.h"

using kelvora::test::HttpRequest;
using kelvora::test::kMultipartEnd;
using kelvora::test::kMultipartType;
using kelvora::test::MultipartPart;
using kelvora::test::ParseReply;
using nlohmann::json;
using namespace std::string_literals;

namespace {

// Adds nothing of its own: the server, port, probe and the Register and Get helpers used below all
// come from ProbeServerTest.
class RoutesTest : public kelvora::test::ProbeServerTest {};

}  // namespace

// One catch-all pattern serves the same path under seven methods, so each method must reach the
// probe and come back with the same headers and argument map.
TEST_F(RoutesTest, EveryMethodEndsInRender) {
    Register({"/{command}"});
    kelvora::test::ServerRun run(server);
    const std::vector<std::string> methods = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"};
    for (const auto& method : methods) {
        SCOPED_TRACE(method);
        const auto response = HttpRequest(port, method, "/info");
        EXPECT_EQ(200, response.status);
        // Headers are looked up with count first, so a missing header compares as an empty string
        // and fails the check instead of throwing from at().
        EXPECT_EQ("text/plain", response.headers.count("content-type") ? response.headers.at("content-type") : "");
        EXPECT_EQ("1", response.headers.count("x-probe") ? response.headers.at("x-probe") : "");
        // A HEAD reply carries no body, so there is no argument map to parse for it.
        if (method != "HEAD") {
            EXPECT_EQ(json({{"command", "info"}}), ParseReply(response.body));
        }
    }
    // Methods() must equal the request list element by element, so each request reached the probe,
    // in the order it was sent.
    EXPECT_EQ(methods, probe.Methods());
}

// Every case runs against both the daemon pattern list and its reverse, so a result that depended
// on registration order would fail in one of the two passes.
TEST_F(RoutesTest, LiteralPatternsWinWhateverTheRegistrationOrder) {
    const struct {
        std::string path;
        json args;
    } cases[] = {
        {"/platform/start", {{"platform_command", "start"}}},
        {"/platform/load/p1", {{"platform_command", "load"}, {"platform_command_detail", "p1"}}},
        {"/set_format/can/pcapng", {{"device_type", "can"}, {"type_format", "pcapng"}}},
        {"/get_format/can", {{"device_type", "can"}}},
        {"/trigger/device_list", {{"trigger_command", "device_list"}}},
        {"/trigger/ttyUSB0/info", {{"trigger_device", "ttyUSB0"}, {"trigger_device_command", "info"}}},
        {"/trigger/ttyUSB0/info/x",
         {{"trigger_device", "ttyUSB0"}, {"trigger_device_command", "info"}, {"trigger_value", "x"}}},
        {"/can/device_list", {{"type", "can"}, {"type_command", "device_list"}}},
        {"/can/can0/start", {{"type", "can"}, {"device_name", "can0"}, {"device_command", "start"}}},
        {"/can/can0/set_speed/500",
         {{"type", "can"}, {"device_name", "can0"}, {"device_command", "set_speed"}, {"value", "500"}}},
        // A literal word elsewhere than first still fits a generic pattern.
        {"/can/platform", {{"type", "can"}, {"type_command", "platform"}}},
        {"/platform", {{"command", "platform"}}},
        {"/Platform/start", {{"type", "Platform"}, {"type_command", "start"}}},
        // Empty pieces between slashes do not count.
        {"//can//can0/start/", {{"type", "can"}, {"device_name", "can0"}, {"device_command", "start"}}},
        // Pieces are percent-decoded.
        {"/can/can%200/start", {{"type", "can"}, {"device_name", "can 0"}, {"device_command", "start"}}},
    };
    auto reversed = kelvora::test::kDaemonRoutePatterns;
    std::reverse(reversed.begin(), reversed.end());
    for (const auto& order : {kelvora::test::kDaemonRoutePatterns, reversed}) {
        // A fresh server per order keeps the two registrations apart; `run` is declared after
        // `fresh`, so it is destroyed first and the server stops before the next pass uses the
        // same port.
        httpserver::webserver fresh{httpserver::create_webserver(port)};
        for (const auto& pattern : order) ASSERT_TRUE(fresh.register_resource(pattern, &probe));
        kelvora::test::ServerRun run(fresh);
        for (const auto& c : cases) {
            // The trace names the pass by its first pattern, which tells the forward and reversed
            // orders apart.
            SCOPED_TRACE(order.front() + " first: " + c.path);
            const auto response = HttpRequest(port, "GET", c.path);
            EXPECT_EQ(200, response.status);
            EXPECT_EQ(c.args, ParseReply(response.body));
        }
    }
}

// Query and body arguments join the route's own arguments, but a route argument always wins. For
// example, ?device_name=can1 leaves device_name as can0. A repeated name keeps its last value, a
// bare name maps to "", and a piece with an empty name is dropped. The form type is matched
// without regard to case or parameters, and a body of any other type is ignored.
TEST_F(RoutesTest, QueryAndFormArgumentsJoinTheMap) {
    Register(kelvora::test::kDaemonRoutePatterns);
    kelvora::test::ServerRun run(server);
    const std::string form = "application/x-www-form-urlencoded";
    const json route = {{"type", "can"}, {"device_name", "can0"}, {"device_command", "start"}};
    // Builds the expected map by laying the extra keys over the route's arguments; json::update
    // overwrites any key that is already there.
    const auto with = [&route](json extra) {
        json all = route;
        all.update(extra);
        return all;
    };
    const struct {
        std::string method, target, body, type;
        json args;
    } cases[] = {
        {"GET", "/can/can0/start?speed=500000", "", "", with({{"speed", "500000"}})},
        {"GET", "/can/can0/start?a=%41%2fb+c&flag", "", "", with({{"a", "A/b c"}, {"flag", ""}})},
        {"GET", "/info?command=reboot&x=1", "", "", {{"command", "info"}, {"x", "1"}}},  // the route decides
        {"GET", "/can/can0/start?device_name=can1", "", "", route},
        {"POST", "/can/can0/start", "speed=250000&name=a+b%21", form, with({{"speed", "250000"}, {"name", "a b!"}})},
        {"PUT", "/can/can0/start?port=80", "ip_address=10.0.0.1", form + "; charset=UTF-8",
         with({{"port", "80"}, {"ip_address", "10.0.0.1"}})},
        {"POST", "/can/can0/start", "a=1&a=2&&=x&b", "Application/X-WWW-Form-Urlencoded",
         with({{"a", "2"}, {"b", ""}})},
        {"DELETE", "/can/can0/start", "speed=1", form, with({{"speed", "1"}})},
        {"PATCH", "/can/can0/start", "speed=2", form, with({{"speed", "2"}})},
        {"POST", "/can/can0/start", "speed=1", "text/plain", route},
        {"POST", "/can/can0/start", "speed=1", "", route},
        // Multipart fields join the same way, whatever the method.
        {"POST", "/can/can0/start", MultipartPart("value", "formmul") + MultipartPart("b", "") + kMultipartEnd,
         kMultipartType, with({{"value", "formmul"}, {"b", ""}})},
        {"PUT", "/can/can0/start?port=80", MultipartPart("speed", "1") + kMultipartEnd, kMultipartType,
         with({{"port", "80"}, {"speed", "1"}})},
        {"DELETE", "/can/can0/start", MultipartPart("speed", "2") + kMultipartEnd, kMultipartType,
         with({{"speed", "2"}})},
        {"PATCH", "/can/can0/start", MultipartPart("speed", "3") + kMultipartEnd,
         "Multipart/Form-Data; boundary=kelvora-7Fq2", with({{"speed", "3"}})},
        // A file's content, a long value, bytes a url would encode, a
        // repeated name, a NUL in a value; a NUL in a name leaves that field out.
        {"POST", "/can/can0/start",
         MultipartPart("f", "line 1\r\nline 2", "; filename=\"a.txt\"\r\nContent-Type: text/plain") +
             MultipartPart("long", std::string(10000, 'x')) + MultipartPart("odd", "a+b%41&c=d") +
             MultipartPart("a", "1") + MultipartPart("a", "2") + MultipartPart("nul", "lab\0el"s) +
             MultipartPart("val\0ue"s, "x") + kMultipartEnd,
         kMultipartType,
         with({{"f", "line 1\r\nline 2"},
               {"long", std::string(10000, 'x')},
               {"odd", "a+b%41&c=d"},
               {"a", "2"},
               {"nul", "lab\0el"s}})},
    };
    // Each case is sent with its own method, target, body and Content-Type, and must be answered
    // with status 200.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        const auto response = HttpRequest(port, c.method, c.target, c.body, c.type);
        EXPECT_EQ(200, response.status);
        EXPECT_EQ(c.args, ParseReply(response.body));
    }
}

// Some clients send a form Content-Type on every request: one without a
// body has no form to read and is answered as any other. A form body that
// is cut or too large is still refused.
TEST_F(RoutesTest, FormTypeWithoutBodyIsAnsweredAsAnyOther) {
    // Every request goes to /info?q=1, so each answered request must also carry q.
    Register({"/{command}"});
    kelvora::test::ServerRun run(server);
    const std::string form = "application/x-www-form-urlencoded";
    const json info = {{"command", "info"}};
    const struct {
        std::string method, body, type;
        int status;
        json args;  // of an answered request
    } cases[] = {
        // GET goes without Content-Length, POST with "Content-Length: 0".
        {"GET", "", kMultipartType, 200, info},
        {"POST", "", kMultipartType, 200, info},
        {"GET", "", "multipart/form-data", 200, info},
        {"POST", "", "multipart/form-data", 200, info},
        {"GET", "", form, 200, info},
        {"POST", "", form, 200, info},
        {"POST", MultipartPart("x", "1") + kMultipartEnd, kMultipartType, 200, {{"command", "info"}, {"x", "1"}}},
        {"POST", MultipartPart("x", "ab"), kMultipartType, 400, nullptr},
        {"POST", MultipartPart("x", "1") + kMultipartEnd, "multipart/form-data", 400, nullptr},
        {"POST", MultipartPart("x", std::string(2 * 1024 * 1024, 'b')) + kMultipartEnd, kMultipartType, 413, nullptr},
        {"POST", "x=" + std::string(2 * 1024 * 1024, 'b'), form, 413, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.type + " body of " + std::to_string(c.body.size()));
        const auto response = HttpRequest(port, c.method, "/info?q=1", c.body, c.type);
        EXPECT_EQ(c.status, response.status);
        // Refused requests have no argument map to compare, so only the status is checked for
        // them.
        if (c.status != 200) continue;
        json args = c.args;
        // The ?q=1 from the shared target is added to each expected map here rather than repeated
        // in every case.
        args["q"] = "1";
        EXPECT_EQ(args, ParseReply(response.body));
    }
}

// A path is split where it was sent with "/", then each piece is decoded:
// an encoded "/" or NUL stays inside its word, and the word arrives whole.
TEST_F(RoutesTest, EncodedSlashAndNulStayInsideTheirWord) {
    // All daemon patterns are registered, so decoded slashes must not change which pattern a path
    // fits. For example, /can/a%2Fb/start still has three pieces and gives device_name "a/b".
    Register(kelvora::test::kDaemonRoutePatterns);
    kelvora::test::ServerRun run(server);
    const struct {
        std::string target;
        json args;
    } cases[] = {
        {"/a%2Fb", {{"command", "a/b"}}},
        {"/%2F", {{"command", "/"}}},
        {"/platform/get/a%2Fb", {{"platform_command", "get"}, {"platform_command_detail", "a/b"}}},
        {"/can/can0/set_name/a%2fb",
         {{"type", "can"}, {"device_name", "can0"}, {"device_command", "set_name"}, {"value", "a/b"}}},
        {"/can/a%2Fb/start", {{"type", "can"}, {"device_name", "a/b"}, {"device_command", "start"}}},
        {"/platform/save/nulnew%00tail", {{"platform_command", "save"}, {"platform_command_detail", "nulnew\0tail"s}}},
        {"/can/can2/set_name/lab%00el",
         {{"type", "can"}, {"device_name", "can2"}, {"device_command", "set_name"}, {"value", "lab\0el"s}}},
        {"/platform/save?platform_command_detail=qnul%00x&k%00ey=v",
         {{"platform_command", "save"}, {"platform_command_detail", "qnul\0x"s}, {"k\0ey"s, "v"}}},
        // Literal pieces are compared decoded, as before.
        {"/%70latform/start", {{"platform_command", "start"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto response = Get(c.target);
        EXPECT_EQ(200, response.status);
        EXPECT_EQ(c.args, ParseReply(response.body));
    }
}

// The probe is given a behaviour that adds a CORS header. A 404 without that header therefore
// shows the library answered without calling the probe, and the empty Methods() at the end
// confirms it.
TEST_F(RoutesTest, PathsThatFitNoPatternGetTheLibraryNotFound) {
    Register(kelvora::test::kDaemonRoutePatterns);
    probe.behaviour = [](const httpserver::http_request&) {
        auto response = std::make_shared<httpserver::string_response>("seen");
        response->with_header("Access-Control-Allow-Origin", "*");
        return response;
    };
    kelvora::test::ServerRun run(server);
    // Neither the root path nor a query string alone gives a piece to match, and the deeper paths
    // fit none of the daemon patterns.
    for (const std::string path : {"/", "//", "/a/b/c/d/e", "/can/can0/start/x/y", "/?command=info"}) {
        SCOPED_TRACE(path);
        const auto response = Get(path);
        EXPECT_EQ(404, response.status);
        EXPECT_EQ(0u, response.headers.count("access-control-allow-origin"));
    }
    EXPECT_TRUE(probe.Methods().empty());
}

// The same text registered twice is refused, and so is a pattern that differs from a registered
// one only by empty pieces. An empty {} name, family registration and a null resource are refused
// as well. A pattern of the same shape with a different variable name is still accepted.
TEST_F(RoutesTest, RegistrationRefusesWhatItCannotServe) {
    EXPECT_TRUE(server.register_resource("/{type}/{name}", &probe));
    EXPECT_FALSE(server.register_resource("/{type}/{name}", &probe));
    EXPECT_FALSE(server.register_resource("//{type}/{name}/", &probe));
    EXPECT_FALSE(server.register_resource("/x/{}", &probe));
    EXPECT_FALSE(server.register_resource("/family", &probe, true));
    EXPECT_FALSE(server.register_resource("/none", nullptr));
    EXPECT_TRUE(server.register_resource("/{type}/{other}", &probe));
}
