#pragma once

#include <gtest/gtest.h>

#include <string>

#include "test-devices.h"
#include "test-support.h"

namespace kelvora::test {

// Fixture with one test device of each kind in a fresh trace root.
class EachKindTest : public ::testing::Test {
protected:
    EachKindTest(const std::string& can_name, const std::string& serial_name, const std::string& http_name,
                 const std::string& ethernet_name)
        : can(can_name), serial(serial_name), http(http_name), ethernet(ethernet_name) {}

    TraceRoot root;
    TestCAN can;
    TestSerial serial;
    TestHTTP http;
    TestEthernet ethernet;
};

}  // namespace kelvora::test
