// Writing the station configuration back: the exact text, read-write-read
// round trips, blobs, and the replacement of the file on disk.
#include "config_fixture.h"

#include <csignal>
#include <openssl/evp.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Sixty-four hex digits, a 32-byte key. The writer puts such a psk without quotes, while the
// passphrase of the first network keeps them, so both forms of psk are in the text below.
const std::string hex64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Every key the writer saves, in the order and form it writes them.
const std::string canonical =
    "ctrl_interface=DIR=/var/run/tessaly GROUP=wheel\n"
    "ctrl_interface_group=wheel\n"
    "eapol_version=2\n"
    "ap_scan=2\n"
    "fast_reauth=0\n"
    "opensc_engine_path=/usr/lib/opensc.so\n"
    "pkcs11_engine_path=/usr/lib/pkcs11.so\n"
    "pkcs11_module_path=/usr/lib/module.so\n"
    "driver_param=use_monitor=1 \"quoted#part\"\n"
    "dot11RSNAConfigPMKLifetime=43200\n"
    "dot11RSNAConfigPMKReauthThreshold=70\n"
    "dot11RSNAConfigSATimeout=60\n"
    "update_config=1\n"
    "country=DE\n"
    "bss_max_count=4294967295\n"
    "bss_expiration_age=60\n"
    "bss_expiration_scan_count=3\n"
    "filter_ssids=1\n"
    "max_num_sta=64\n"
    "disassoc_low_ack=1\n"
    "\n"
    "network={\n"
    "\tssid=\"home net\"\n"
    "\tscan_ssid=1\n"
    "\tbssid=02:00:00:00:01:00\n"
    "\tpsk=\"correct \"horse\" battery\"\n"
    "\tproto=RSN\n"
    "\tkey_mgmt=WPA-PSK WPA-PSK-SHA256\n"
    "\tpairwise=CCMP\n"
    "\tgroup=CCMP TKIP\n"
    "\tauth_alg=OPEN SHARED\n"
    "\tpriority=5\n"
    "\tproactive_key_caching=1\n"
    "\tpeerkey=1\n"
    "\tieee80211w=2\n"
    "\tid_str=\"home # \\\"x\\\"\"\n"
    "}\n"
    "\n"
    "network={\n"
    "\tssid=00ff41\n"
    "\tkey_mgmt=NONE\n"
    "\twep_key0=\"abcde\"\n"
    "\twep_key1=0102030405\n"
    "\twep_key3=\"0123456789abc\"\n"
    "\twep_tx_keyidx=3\n"
    "\tmode=1\n"
    "\tdisabled=2\n"
    "}\n"
    "\n"
    "network={\n"
    "\tssid=\"\"\n"
    "\tpsk=" + hex64 + "\n"
    "\tproto=WPA\n"
    "\tkey_mgmt=WPA-PSK\n"
    "\tpairwise=TKIP\n"
    "\tgroup=TKIP\n"
    "\tpriority=-3\n"
    "}\n"
    "\n"
    "network={\n"
    "\tkey_mgmt=WPA-EAP IEEE8021X NONE WPA-NONE WPA-EAP-SHA256\n"
    "\tpairwise=NONE\n"
    "\tgroup=WEP104 WEP40\n"
    "\tauth_alg=LEAP\n"
    "}\n"
    "\n"
    "blob-base64-cert={\n"
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1\n"
    "Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiYw==\n"
    "}\n"
    "\n"
    "blob-base64-key={\n"
    "/w==\n"
    "}\n";

// Two generations are compared: the text is loaded and saved, then the saved file itself is read
// and saved again. A writer that changes a value the reader would still accept shows up as a
// difference in one of the two.
TEST_F(sta_config_test, written_text_reads_back_byte_for_byte) {
    config_ptr c(load(canonical));
    ASSERT_TRUE(c) << take_log();
    ASSERT_EQ(canonical, save(c.get()));
    // save() left its text in out.conf, its default name, and this reads that very file. The
    // second save goes to out2.conf, so it does not write over its own input.
    config_ptr again(config_read(path("out.conf").c_str()));
    ASSERT_TRUE(again) << take_log();
    EXPECT_EQ(canonical, save(again.get(), "out2.conf"));
    // Neither the reads nor the writes may log anything: a message here would mean that the reader
    // objects to a line the writer produces.
    EXPECT_EQ("", take_log());
}

// The parser accepts these keys and the structures hold them, but the writer leaves them out. The
// test therefore looks at both sides: the saved text without them, then each value through the
// getters.
TEST_F(sta_config_test, keys_that_are_not_saved_are_dropped) {
    config_ptr c(load("home_realm=example.com\nhome_password=secret\ninterworking=1\n"
                      "hessid=02:00:00:00:00:01\naccess_network_type=3\nload_dynamic_eap=x.so\n"
                      "network={\n\tssid=\"a\"\n\tkey_mgmt=NONE\n\tmixed_cell=1\n\tfrequency=2412\n"
                      "\twpa_ptk_rekey=600\n\tscan_freq=2412 2437\n\tfreq_list=5180\n"
                      "\tbgscan=\"simple:30\"\n}\n"));
    ASSERT_TRUE(c) << take_log();
    // The text starts with a newline because the writer puts an empty line before each block, even
    // when no global line comes first.
    EXPECT_EQ("\nnetwork={\n\tssid=\"a\"\n\tkey_mgmt=NONE\n}\n", save(c.get()));
    // Still there for the control interface.
    const network_block *b = c->networks;
    EXPECT_EQ("1", take_text(network_get(b, "mixed_cell")));
    EXPECT_EQ("2412", take_text(network_get(b, "frequency")));
    EXPECT_EQ("600", take_text(network_get(b, "wpa_ptk_rekey")));
    EXPECT_EQ("2412 2437", take_text(network_get(b, "scan_freq")));
    EXPECT_EQ("5180", take_text(network_get(b, "freq_list")));
    // A string value comes back with its quotes, in the form the file uses, while the numbers
    // above come back bare.
    EXPECT_EQ("\"simple:30\"", take_text(network_get(b, "bgscan")));
    EXPECT_EQ("example.com", take_text(global_get(c.get(), "home_realm")));
    // The getter masks the password as "*" and does not hand out "secret". The realm beside it is
    // returned as it was set.
    EXPECT_EQ("*", take_text(global_get(c.get(), "home_password")));
    EXPECT_EQ("02:00:00:00:00:01", take_text(global_get(c.get(), "hessid")));
    EXPECT_EQ("3", take_text(global_get(c.get(), "access_network_type")));
}

// Fields at their default value are skipped, but the empty block is still written. Without it the
// number of networks, and with it their order, would change on the next read.
TEST_F(sta_config_test, defaults_write_nothing) {
    config_ptr c(config_alloc_empty(nullptr, nullptr));
    network_block *b = network_add(c.get());
    network_set_defaults(b);
    EXPECT_EQ("\nnetwork={\n}\n", save(c.get()));
}

TEST_F(sta_config_test, blobs_replace_remove_and_write) {
    config_ptr c(config_alloc_empty(nullptr, nullptr));
    uint8_t big[100];
    // Multiples of 7 cut to a byte, such as 37 * 7 = 259 giving 3. Neighbouring bytes differ, so a
    // dropped or shifted byte shows in the comparison.
    for (size_t i = 0; i < sizeof(big); i++)
        big[i] = uint8_t(i * 7);
    const uint8_t one[] = {0x42};
    ASSERT_EQ(0, config_set_blob(c.get(), "ca", big));
    ASSERT_EQ(0, config_set_blob(c.get(), "ca", one)); // replaces
    ASSERT_EQ(0, config_set_blob(c.get(), "client", big));
    const named_blob *b = config_get_blob(c.get(), "ca");
    ASSERT_TRUE(b);
    EXPECT_EQ(1u, b->len);
    EXPECT_EQ(0x42, b->data[0]);
    EXPECT_STREQ("client", c->blobs->name) << "newest first";
    // The list ends after two entries: the second "ca" took the place of the first instead of
    // hiding it further down.
    EXPECT_EQ(nullptr, c->blobs->next->next);

    // OpenSSL's base64, cut after every 72 characters.
    unsigned char b64[200];
    // 100 bytes make 34 groups of three, the last one padded, so n is 136. The buffer also has
    // room for the NUL that EVP_EncodeBlock appends and does not count.
    int n = EVP_EncodeBlock(b64, big, sizeof(big));
    std::string lines(reinterpret_cast<char *>(b64), size_t(n));
    // Each step is 73 because the inserted newline takes one position itself. Here 136 characters
    // become lines of 72 and 64. A length of exactly 72 would get no newline, as the closing one
    // is added below.
    for (size_t pos = 72; pos < lines.size(); pos += 73)
        lines.insert(pos, "\n");
    // The file names ca first although the list holds client first. Writing the oldest blob first
    // lets a reader that puts each new blob at the head end up with the same list.
    EXPECT_EQ("\nblob-base64-ca={\nQg==\n}\n\nblob-base64-client={\n" + lines + "\n}\n",
              save(c.get()));
    config_ptr back(config_read(path("out.conf").c_str()));
    ASSERT_TRUE(back) << take_log();
    const named_blob *rb = config_get_blob(back.get(), "client");
    ASSERT_TRUE(rb);
    ASSERT_EQ(sizeof(big), rb->len);
    EXPECT_EQ(0, memcmp(big, rb->data, sizeof(big)));
    EXPECT_STREQ("client", back->blobs->name) << "reading keeps the list order";

    EXPECT_EQ(0, config_remove_blob(c.get(), "ca"));
    // A second removal finds no such name and reports -1.
    EXPECT_EQ(-1, config_remove_blob(c.get(), "ca"));
    EXPECT_EQ(nullptr, config_get_blob(c.get(), "ca"));
}

// A blob's name is part of its header line, "blob-base64-NAME={", so a name must fit into one line
// and be read back unchanged. An equals sign, a newline, a tab, a '#' outside quotes and 250
// characters are each refused, and so is a blob without data.
TEST_F(sta_config_test, blobs_the_file_could_not_carry_are_refused) {
    config_ptr c(config_alloc_empty(nullptr, nullptr));
    const uint8_t d[] = {1, 2, 3};
    EXPECT_EQ(-1, config_set_blob(c.get(), "empty", {}));
    for (const std::string &name : {std::string("a=b"), std::string("a\nb"), std::string("a#b"),
                                    std::string("tab\tname"), std::string(250, 'n')})
        EXPECT_EQ(-1, config_set_blob(c.get(), name.c_str(), d)) << name;
    // A refused call must leave no half-made entry on the list.
    EXPECT_EQ(nullptr, c->blobs);
    // Spaces and quotes are allowed, and so is a '#' between quotes, where it does not start a
    // comment. The text goes through a real file and the reader, which must find the blob under
    // the same name.
    EXPECT_EQ(0, config_set_blob(c.get(), "ca cert \"x#\"", d));
    config_ptr back(config_read(write_file("b.conf", save(c.get())).c_str()));
    ASSERT_TRUE(back) << take_log();
    EXPECT_TRUE(config_get_blob(back.get(), "ca cert \"x#\""));
}

// The mask keeps the permission, set-id and sticky bits and drops the file type. A missing file
// gives 0, which matches neither 0640 nor 0600, so the checks below fail for it.
mode_t mode_of(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
// The inode number tells a replaced file from one rewritten in place: opening and truncating a
// file keeps the number, renaming another file over it does not.
ino_t inode_of(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}
// The names are sorted because readdir gives them in no fixed order. Hidden files stay in the
// list, so a temporary file left behind is seen whatever it is called.
std::vector<std::string> folder_entries(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    // When opendir fails, d is null, the loop ends at once and the list is empty.
    while (dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            out.push_back(e->d_name);
    if (d)
        closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(sta_config_test, rewrite_keeps_the_mode_and_replaces_the_file_whole) {
    std::string p = write_file("c.conf", "ap_scan=2\n");
    ASSERT_EQ(0, chmod(p.c_str(), 0640));
    ino_t before = inode_of(p);
    config_ptr c(config_read(p.c_str()));
    ASSERT_TRUE(c);
    c->ap_scan = 0;
    ASSERT_EQ(0, config_write(p.c_str(), c.get()));
    EXPECT_EQ("ap_scan=0\n", read_file(p));
    // The new inode has to be given the mode of the old one, since a freshly created file would
    // not have 0640 by itself.
    EXPECT_EQ(0640u, mode_of(p));
    EXPECT_NE(before, inode_of(p)) << "written in place";

    // A new file holds PSKs too.
    ASSERT_EQ(0, config_write(path("new.conf").c_str(), c.get()));
    EXPECT_EQ(0600u, mode_of(path("new.conf")));

    // Through a symbolic link the link stays and its target is replaced.
    ASSERT_EQ(0, symlink("c.conf", path("link.conf").c_str()));
    // A new value, so that the content of c.conf proves the write went through the link. The
    // link's target is relative and counts from the link's own folder, not from the working
    // directory.
    c->ap_scan = 2;
    ASSERT_EQ(0, config_write(path("link.conf").c_str(), c.get()));
    struct stat st;
    // lstat looks at the link itself, where stat would follow it and report the regular file
    // behind it.
    ASSERT_EQ(0, lstat(path("link.conf").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("ap_scan=2\n", read_file(p));
    EXPECT_EQ((std::vector<std::string>{"c.conf", "link.conf", "new.conf"}), folder_entries(dir_));

    EXPECT_EQ(-1, config_write(path("no/such/folder.conf").c_str(), c.get()));
}

// The write runs in a forked child, because the file size limit and the ignored signal apply to a
// whole process and would disturb the tests that follow.
TEST_F(sta_config_test, failed_write_leaves_the_old_file) {
    std::string p = write_file("c.conf", "ap_scan=2\n");
    config_ptr c(config_alloc_empty(nullptr, nullptr));
    // 64 KiB become more than 87,000 characters of base64, far beyond the 4096 bytes the child may
    // write.
    std::vector<uint8_t> big(64 * 1024, 0xa5);
    ASSERT_EQ(0, config_set_blob(c.get(), "big", big));
    pid_t pid = fork();
    if (pid == 0) {
        // The file system refuses the write part-way.
        signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG instead of killing the
        // process, so config_write has to notice the error and return -1.
        rlimit lim{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        // _exit skips the exit handlers and the buffered output inherited from the parent, which
        // would otherwise run or appear twice.
        _exit(config_write(p.c_str(), c.get()) == -1 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st)) << "the write did not report the failure";
    EXPECT_EQ("ap_scan=2\n", read_file(p));
    // The partly written replacement has to be removed too, not merely kept away from c.conf.
    EXPECT_EQ(std::vector<std::string>{"c.conf"}, folder_entries(dir_));
}

} // namespace
