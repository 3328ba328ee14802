// The entropy pool: entropy file, readiness rule, marker file, throttled
// mixing and output accounting, against files standing in for the devices.
#include "crypto/crypto.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Gives each test a fresh temporary directory whose plain files take the place of the random
// device, the kernel feed and the marker, then checks the pool through its calls, its statistics
// and its log text. The pool's state is process-wide, so SetUp resets it before pointing it at the
// new paths, and TearDown resets it again while the event loop still exists. Log checks count
// matches in everything written since the log file was opened, so counts add up over a test.
class pool : public ::testing::Test {
protected:
    std::string dir, dev, feed, marker, efile;
    FILE *log = nullptr;
    int old_level = 0;

    void SetUp() override {
        char tmpl[] = "/tmp/cv_pool_XXXXXX";
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a string literal.
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        dev = dir + "/random";
        feed = dir + "/feed";
        marker = dir + "/marker";
        efile = dir + "/entropy";
        // Both files start empty, so a test that wants device data must write it before the pool
        // reads; until then a read yields 0 of 20 bytes.
        write_file(dev, {});
        write_file(feed, {});
        ASSERT_EQ(0, eloop_setup());
        random_reset_state();
        random_set_paths(dev.c_str(), feed.c_str(), marker.c_str());
        log = tmpfile();
        debug_set_output(log);
        old_level = debug_level;
        debug_level = MSG_EXCESSIVE;
    }
    void TearDown() override {
        random_reset_state();
        eloop_teardown();
        random_set_paths(nullptr, nullptr, nullptr);
        // The output is detached before the stream is closed below, so a later message can't reach
        // a closed file.
        debug_set_output(nullptr);
        debug_level = old_level;
        fclose(log);
        // rmdir works only on an empty directory, so whatever files() lists is unlinked first.
        for (const auto &f : files())
            unlink((dir + "/" + f).c_str());
        rmdir(dir.c_str());
    }

    static void write_file(const std::string &path, const std::vector<uint8_t> &data) {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        if (!data.empty())
            fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    // Names starting with a dot are skipped, which drops "." and ".." but would also hide a dot
    // file. Sorting is needed because readdir gives no fixed order and one test compares the whole
    // list.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    out.push_back(e->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Reading runs to end of file, which leaves the position at the end, so messages logged
    // afterwards are appended and don't overwrite earlier ones.
    std::string logged() {
        fflush(log);
        std::string s;
        rewind(log);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), log)) > 0)
            s.append(buf, n);
        return s;
    }
    size_t count(const std::string &what) {
        std::string s = logged();
        size_t n = 0;
        for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
            n++;
        return n;
    }
    // A missing file gives -1, which keeps it apart from an empty one.
    static off_t size_of(const std::string &path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }
    static bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
    // Each event is 6 bytes long, which the size check on the feed file relies on.
    static void feed_events(int n) {
        const uint8_t ev[6] = {2, 0, 0, 0, 0, 1};
        for (int i = 0; i < n; i++)
            random_feed(ev, sizeof(ev));
    }
};

TEST_F(pool, entropy_file_of_wrong_length_is_rejected) {
    // One byte below and one above the accepted length of 21, which is a readiness byte followed
    // by 20 more.
    for (size_t len : {20, 22}) {
        write_file(efile, std::vector<uint8_t>(len, 9));
        random_setup(efile.c_str());
        EXPECT_EQ(1u, count("random: Invalid entropy file " + efile)) << len;
        auto s = random_get_stats();
        EXPECT_EQ(0u, s.own_pool_ready);
        EXPECT_EQ(0u, s.feed_count); // nothing of it was mixed in
        random_reset_state();
        // Both rounds use the same path and so log the same text; a new log keeps the expected
        // count at 1 for the second length.
        fclose(log);
        log = tmpfile();
        debug_set_output(log);
    }
}

TEST_F(pool, saved_readiness_allows_operation_without_device_data) {
    std::vector<uint8_t> file(21, 0x33);
    // The first byte carries own_pool_ready across runs; 2 is enough here for the check to pass
    // although the device file is empty.
    file[0] = 2;
    write_file(efile, file);
    random_setup(efile.c_str());
    EXPECT_EQ(1u, count("random: Added entropy from " + efile + " (own_pool_ready=2)"));
    EXPECT_EQ(1u, random_get_stats().feed_count);
    EXPECT_EQ(1, random_ready_check());
    EXPECT_EQ(1u, count("random: Only 0/20 bytes of strong random data available from /dev/random"));
    EXPECT_EQ(1u, count("random: Allow operation to proceed based on internal entropy"));
    EXPECT_EQ(3u, random_get_stats().own_pool_ready); // counted ready once more
    EXPECT_TRUE(exists(marker));
}

TEST_F(pool, readiness_needs_more_than_1000_events) {
    // The limit is strict: with no device data, 1000 events are refused and event 1001 tips the
    // answer.
    feed_events(1000);
    EXPECT_EQ(0, random_ready_check());
    EXPECT_EQ(1u, count("random: Not enough entropy pool available for secure operations"));
    EXPECT_FALSE(exists(marker));
    feed_events(1);
    EXPECT_EQ(1, random_ready_check());
    EXPECT_TRUE(exists(marker));
}

TEST_F(pool, marker_file_answers_before_the_device) {
    // The device can't be opened, so the first check fails with -1. Once the marker exists the
    // same call returns 1 with the device still missing, which shows that the marker is consulted
    // first.
    random_set_paths((dir + "/missing").c_str(), feed.c_str(), marker.c_str());
    EXPECT_EQ(-1, random_ready_check());
    EXPECT_EQ(1u, count("random: Cannot open /dev/random: "));
    write_file(marker, {});
    EXPECT_EQ(1, random_ready_check());
}

TEST_F(pool, full_stir_key_from_device_makes_pool_ready) {
    write_file(dev, std::vector<uint8_t>(20, 0xab));
    EXPECT_EQ(1, random_ready_check());
    EXPECT_EQ(1u, count("random: Got 20/20 bytes from /dev/random"));
    auto s = random_get_stats();
    EXPECT_EQ(20u, s.stir_key_avail);
    EXPECT_EQ(3u, s.own_pool_ready); // raised to 2, then declared ready
    EXPECT_TRUE(exists(marker));
}

// Ends eloop_serve from inside the loop, so the test returns once the timeout fires.
void stop_loop(void *, void *) { eloop_stop(); }

TEST_F(pool, device_read_through_event_loop) {
    write_file(dev, std::vector<uint8_t>(20, 0x11));
    random_setup(efile.c_str());
    EXPECT_TRUE(random_get_stats().device_open);
    eloop_add_timeout(0, 200000, stop_loop, nullptr, nullptr);
    eloop_serve();
    auto s = random_get_stats();
    EXPECT_EQ(20u, s.stir_key_avail);
    EXPECT_FALSE(s.device_open); // closed once the key is complete
    // Only the completed key has counted so far. No readiness check ran, so the value stays at 2,
    // not the 3 seen in the test above.
    EXPECT_EQ(2u, s.own_pool_ready);
}

TEST_F(pool, fill_accounting_and_block_count) {
    feed_events(5);
    uint8_t buf[40];
    // A request for zero bytes succeeds and costs nothing; the next one takes 3 from the estimate
    // of 5 and leaves 2.
    EXPECT_EQ(0, random_fill(buf, 0));
    EXPECT_EQ(5u, random_get_stats().entropy_estimate);
    EXPECT_EQ(0, random_fill(buf, 3));
    EXPECT_EQ(2u, random_get_stats().entropy_estimate);
    // The 3-byte fill has already logged a block, so the count is taken as a difference.
    size_t before = count("random from internal pool");
    EXPECT_EQ(0, random_fill(buf, 40)); // 16 + 16 + 8
    EXPECT_EQ(before + 3, count("random from internal pool"));
    // The 40 bytes exceed the remaining estimate of 2. The unsigned value stops at 0 and doesn't
    // wrap, and the fill still succeeds.
    EXPECT_EQ(0u, random_get_stats().entropy_estimate);

    uint8_t again[40];
    random_fill(again, sizeof(again));
    EXPECT_NE(0, memcmp(buf, again, sizeof(buf)));
}

TEST_F(pool, high_estimate_mixes_only_every_1024th_event) {
    // All 1001 events are mixed in, which brings the estimate to the level where throttling
    // begins.
    feed_events(1001);
    ASSERT_EQ(1001u, random_get_stats().entropy_estimate);
    // These 22 events take feed_count to 1023, and none of them is collected.
    feed_events(1023 - 1001);
    EXPECT_EQ(1001u, random_get_stats().collected_count);
    feed_events(1); // feed_count 1024
    EXPECT_EQ(1002u, random_get_stats().collected_count);
    // Another 1023 events reach 2047, one short of the next multiple of 1024.
    feed_events(2047 - 1024);
    EXPECT_EQ(1002u, random_get_stats().collected_count);
    feed_events(1); // 2048
    EXPECT_EQ(1003u, random_get_stats().collected_count);
    // Every event still reached the kernel's pool.
    EXPECT_EQ(off_t(2048 * 6), size_of(feed));
}

TEST_F(pool, entropy_file_written_private_and_whole) {
    write_file(efile, std::vector<uint8_t>(21, 0));
    // Loose permissions and a zero umask are set up on purpose: the 0600 found below can then come
    // only from the code that writes the file.
    chmod(efile.c_str(), 0644);
    mode_t old = umask(0);
    random_setup(efile.c_str());
    random_declare_ready();
    random_teardown();
    umask(old);
    struct stat st {};
    ASSERT_EQ(0, stat(efile.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(21, st.st_size);
    FILE *f = fopen(efile.c_str(), "rb");
    ASSERT_TRUE(f);
    EXPECT_EQ(1, fgetc(f)); // own_pool_ready after one declaration
    fclose(f);
    // No temporary file left behind.
    EXPECT_EQ((std::vector<std::string>{"entropy", "feed", "marker", "random"}), files());

    std::string bad = dir + "/no/such/dir/entropy";
    random_setup(bad.c_str());
    EXPECT_EQ(1u, count("random: Could not open entropy file " + bad + " for writing"));
}

// The count is stored in one byte, so 256 would be written as 0 and the next start would read the
// pool as not ready. The file has to hold 255 instead.
TEST_F(pool, readiness_count_capped_in_file) {
    std::vector<uint8_t> file(21, 1);
    file[0] = 255;
    write_file(efile, file);
    random_setup(efile.c_str());
    random_declare_ready(); // 256 in memory
    FILE *f = fopen(efile.c_str(), "rb");
    ASSERT_TRUE(f);
    EXPECT_EQ(255, fgetc(f));
    fclose(f);
}

} // namespace
