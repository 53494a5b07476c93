/*
 * These tests cover DescriptorReserve, which refuses a capture that would leave fewer free file
 * descriptors than a reserve. SpareDescriptors lowers the soft RLIMIT_NOFILE to the count of open
 * descriptors plus a given spare, and restores the saved limit when it goes out of scope. Text and
 * pcapng captures are started under that limit, and Admits is also called directly.
 */
#include "descriptor-reserve.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <functional>
#include <memory>

#include "test-devices.h"
#include "test-support.h"

using kelvora::test::ParseReply;

namespace {

// For one scope, a soft file limit `spare` descriptors above those open now.
class SpareDescriptors {
public:
    explicit SpareDescriptors(int spare) {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        // The soft limit is set to the descriptors open now plus spare; the hard limit stays as
        // saved.
        lowered.rlim_cur = static_cast<rlim_t>(DescriptorReserve::Open() + spare);
        // ok is false when setrlimit refuses, and the tests assert on it.
        ok = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~SpareDescriptors() { setrlimit(RLIMIT_NOFILE, &saved); }
    SpareDescriptors(const SpareDescriptors&) = delete;
    SpareDescriptors& operator=(const SpareDescriptors&) = delete;
    bool ok = false;

private:
    rlimit saved{};
};

}  // namespace

// A capture that would leave fewer descriptors than the reserve free is not
// started ("24": too many open files); with room it starts as ever.
TEST(DescriptorReserveTest, CapturesDoNotEatIntoTheReserve) {
    kelvora::test::TraceRoot root;
    const auto text = [] {
        auto device = std::make_unique<kelvora::test::TestCAN>("can0");
        return std::unique_ptr<TraceInterface>(std::move(device));
    };
    const auto file = [] {
        auto device = std::make_unique<kelvora::test::TestCAN>("can1");
        device->SetExtension("pcapng");
        return std::unique_ptr<TraceInterface>(std::move(device));
    };
    // kReserve plus kPerStart is the least spare a start needs; one less must be refused.
    const int fits = DescriptorReserve::kReserve + DescriptorReserve::kPerStart;
    const struct {
        const char* name;
        std::function<std::unique_ptr<TraceInterface>()> make;
        int spare;
        std::string code;
    } cases[] = {
        {"text capture, one short", text, fits - 1, "24"},
        {"file capture, one short", file, fits - 1, "24"},
        {"text capture, room", text, fits + 8, "0"},
        {"file capture, room", file, fits + 8, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto device = c.make();
        std::string reply;
        {
            // The limit is lowered only around Start, so parsing and Stop run under the full
            // limit.
            SpareDescriptors limit(c.spare);
            ASSERT_TRUE(limit.ok);
            reply = device->Start();
        }
        EXPECT_EQ(ParseReply(reply)["return"], c.code) << reply;
        EXPECT_EQ(device->IsTracing(), c.code == "0");
        device->Stop();
    }
}

TEST(DescriptorReserveTest, AdmitsWhatLeavesTheReserveFree) {
    const int spare = 10;
    SpareDescriptors limit(spare);
    ASSERT_TRUE(limit.ok);
    // With 10 spare and a reserve of 4, admitting 6 leaves exactly 4 free, which passes, while 7
    // leaves 3, which fails.
    EXPECT_TRUE(DescriptorReserve(4).Admits(spare - 4));
    EXPECT_FALSE(DescriptorReserve(4).Admits(spare - 3));
    // A reserve of 11 exceeds the 10 spare, so even admitting nothing fails.
    EXPECT_FALSE(DescriptorReserve(spare + 1).Admits(0));
}
