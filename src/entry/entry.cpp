// Process entry: personality selection and both command lines.
#include "entry/entry.h"
#include "runtime/runtime.h"

#include <csignal>
#include <new>
#include <fcntl.h>
#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

#include "ap/ap.h"
#include "ap_eap/ap_eap.h"
#include "crypto/crypto.h"
#include "drivers/driver.h"
#include "station/station.h"

namespace {

// Lets one binary act as either of two programs. personality_dispatch() looks for a program name
// in argv[0] or, failing that, in the first argument, and passes the command line on to the
// access-point or the station main function. The access-point side keeps its daemon and PID file
// state in ap_proc, which the option parser fills and which a setup callback and ap_teardown()
// read later. The station side collects its options in a parameter block and a growing array of
// interfaces, then hands both to the station core. Both parse with getopt() and so share its
// global optind, which they reset first.
const char *const ap_banner = "corvane v2.0-devel\n"
                              "User space daemon for IEEE 802.11 AP management,\n"
                              "IEEE 802.1X/WPA/WPA2/EAP/RADIUS Authenticator\n";

const char *const ap_usage_text =
    "\n"
    "usage: corvane [-hdBKtv] [-P <PID file>] [-e <entropy file>] <configuration file(s)>\n"
    "\n"
    "options:\n"
    "   -h   show this usage\n"
    "   -d   show more debug messages (-dd for even more)\n"
    "   -B   run daemon in the background\n"
    "   -e   entropy file\n"
    "   -P   PID file\n"
    "   -K   include key data in debug messages\n"
    "   -t   include timestamps in some debug messages\n"
    "   -v   show corvane version\n";

const char *const station_version = "tessaly v2.0-devel";

// Process-wide flags of the access-point personality.
struct ap_process {
    // Counts -B options. daemonize_after_setup() sets it back to zero once the process is in the
    // background, so a second interface does not repeat the step.
    int daemonize = 0;
    // Heap string from os_make_absolute_path(), owned here. A repeated -P frees the earlier one.
    char *pid_file = nullptr;
    // Set only after this process has written the file, so that teardown leaves a PID file alone
    // that it did not write.
    bool pid_file_written = false;
};
ap_process ap_proc;

void ap_usage() {
    fputs(ap_banner, stderr);
    fputs(ap_usage_text, stderr);
}

// Installed as setup_complete on each interface. With -B given, the first successful call moves to
// the background and writes the PID file; later calls find the flag cleared and return 0. A failed
// os_background() gives -1, while a PID file that cannot be opened leaves the result at 0.
int daemonize_after_setup(ap_iface *) {
    if (!ap_proc.daemonize)
        return 0;
    if (os_background(nullptr))
        return -1;
    ap_proc.daemonize = 0;
    if (ap_proc.pid_file) {
        FILE *f = fopen(ap_proc.pid_file, "w");
        if (f) {
            // The PID is read after os_background() has returned, since a fork in there would make
            // an earlier value that of the parent.
            fprintf(f, "%u\n", static_cast<unsigned>(getpid()));
            // Buffered output may fail as late as fclose(), so its result decides whether the file
            // counts as written.
            ap_proc.pid_file_written = fclose(f) == 0;
        }
    }
    return 0;
}

// A negative result from the hook is logged and not passed on, so one bad file does not keep the
// other interfaces from reloading.
int reload_one(ap_iface *iface, void *) {
    if (iface->reload_config && iface->reload_config(iface) < 0)
        debug_print(MSG_WARNING, "Failed to read new configuration file - continuing with old.");
    return 0;
}

// ctx is the ap_interfaces object on the stack of ap_personality_main(), which fills a slot only
// after that interface's setup calls succeeded. Slots may therefore still be null here.
void on_sighup_reload(int sig, void *ctx) {
    debug_print(MSG_DEBUG, "Signal %d received - reloading configuration", sig);
    auto *ifs = static_cast<ap_interfaces *>(ctx);
    for (unsigned i = 0; i < ifs->count; i++)
        if (ifs->iface[i])
            reload_one(ifs->iface[i], nullptr);
}

void on_sigusr1_dump(int, void *ctx) {
    auto *ifs = static_cast<ap_interfaces *>(ctx);
    for (unsigned i = 0; i < ifs->count; i++)
        if (ifs->iface[i])
            corvane_state_dump(ifs->iface[i]);
}

// Only asks the loop to stop. The releasing is done by ap_teardown() after eloop_serve() has
// returned, not inside the handler.
void on_terminate_signal(int sig, void *) {
    debug_print(MSG_DEBUG, "Signal %d received - terminating", sig);
    eloop_stop();
}

// The registry ends with a null entry, so an empty one gives 0.
size_t registry_count() {
    size_t n = 0;
    while (driver_registry[n])
        n++;
    return n;
}

// Releases everything the access-point side holds, from any point after the event loop and the EAP
// methods are set up. It takes over entropy_file, so the caller must not touch that string
// afterwards. Null slots are passed on to interface_deinit_free() as they are, so that function
// has to accept null.
void ap_teardown(ap_interfaces &ifs, bool debug_file, const char *entropy_file) {
    for (unsigned i = 0; i < ifs.count; i++)
        interface_deinit_free(ifs.iface[i]);
    delete[] ifs.iface;
    ifs.iface = nullptr;
    // Interfaces are gone by now, so no interface still relies on a driver's global context. Entry
    // i belongs to driver_registry[i], and null entries are drivers that never got a context. The
    // whole loop is skipped when setup failed before the array was allocated.
    for (size_t i = 0; driver_global_ctx && i < driver_global_ctx_count; i++) {
        if (driver_global_ctx[i] && driver_registry[i]->global_deinit)
            driver_registry[i]->global_deinit(driver_global_ctx[i]);
    }
    free(driver_global_ctx);
    driver_global_ctx = nullptr;
    driver_global_ctx_count = 0;
    random_deinit();
    eloop_teardown();
    closelog();
    eap_server_unregister_methods();
    if (ap_proc.pid_file && ap_proc.pid_file_written)
        os_remove_pid_file(ap_proc.pid_file);
    free(ap_proc.pid_file);
    ap_proc.pid_file = nullptr;
    free(const_cast<char *>(entropy_file));
    if (debug_file)
        debug_close_file();
    platform_deinit();
}

} // namespace

// Matches by substring, so a full path or a link name such as /usr/sbin/tessaly works. For "multi
// tessaly -iwlan0" the first pass finds nothing, the second sees argv[0] as "tessaly" with argc 2,
// and the station parser gets a normal command line. The access-point name is tested first and
// wins if both occur.
int personality_dispatch(int argc, char **argv) {
    static char empty_name[] = "";
    static char *empty_argv[] = {empty_name, nullptr};
    if (argc < 1 || !argv || !argv[0]) {
        argc = 1;
        argv = empty_argv;
    }
    const char *started_as = argv[0];
    bool shifted = false;
    for (;;) {
        if (strstr(argv[0], "corvane"))
            return ap_personality_main(argc, argv);
        if (strstr(argv[0], "tessaly"))
            return station_personality_main(argc, argv);
        // Only one argument may be skipped, otherwise a name inside a later option or file name
        // would select the personality.
        if (shifted || argc < 2)
            break;
        argv++;
        argc--;
        shifted = true;
    }
    fprintf(stderr, "Invalid command.\nUsage: %s tessaly|corvane [<arguments>]\n", started_as);
    return 255;
}

// Parses the options, builds one interface per configuration file and runs the event loop until it
// stops. The result is 0 after a clean run, 1 for usage, version, a failed interface or a failed
// loop, and -1 when an earlier setup step fails.
int ap_personality_main(int argc, char **argv) {
    if (platform_init())
        return -1;
    driver_event_handler = corvane_driver_event;

    int debug_count = 0;
    bool debug_file = false;
    char *entropy_file = nullptr;
    // Usage and version end the command line with status 1; what the
    // options set up so far is released on the way out.
    auto leave = [&](bool usage) {
        if (usage)
            ap_usage();
        free(entropy_file);
        free(ap_proc.pid_file);
        ap_proc.pid_file = nullptr;
        if (debug_file)
            debug_close_file();
        platform_deinit();
        return 1;
    };
    ap_proc.daemonize = 0;
    optind = 1;
    opterr = 1;
    for (;;) {
        int c = getopt(argc, argv, "Bde:f:hKP:tv::");
        if (c < 0)
            break;
        switch (c) {
        case 'B':
            ap_proc.daemonize++;
            break;
        case 'd':
            // Counts every -d, while debug_level stops at 0. Starting from level 1, -ddd leaves
            // the level at 0 but the count at 3, and the count is what each interface receives
            // later.
            debug_count++;
            if (debug_level > 0)
                debug_level--;
            break;
        case 'e':
            // Daemonizing changes to "/", so keep an absolute path.
            free(entropy_file);
            entropy_file = os_make_absolute_path(optarg);
            break;
        case 'f':
            debug_file = true;
            debug_open_file(optarg);
            break;
        case 'K':
            debug_show_keys++;
            break;
        case 'P':
            free(ap_proc.pid_file);
            ap_proc.pid_file = os_make_absolute_path(optarg);
            break;
        case 't':
            debug_timestamp++;
            break;
        case 'v':
            // The option string has "v::", so an argument counts only when attached: -v prints the
            // banner, -vx prints nothing. Both end with status 1.
            if (!optarg)
                fputs(ap_banner, stderr);
            return leave(false);
        case 'h':
        default:
            return leave(true);
        }
    }
    // At least one configuration file is required, which also keeps the count computed below above
    // zero.
    if (optind == argc)
        return leave(true);

    set_msg_ifname_cb(ap_msg_ifname);

    ap_interfaces interfaces;
    // What getopt() left over are the files. For "corvane -B a.conf b.conf" argc is 4 and optind
    // 2, which gives two interfaces.
    interfaces.count = unsigned(argc - optind);
    // The trailing parentheses zero the array. Signal handlers and teardown depend on unused slots
    // being null.
    interfaces.iface = new (std::nothrow) ap_iface *[interfaces.count]();
    if (!interfaces.iface) {
        debug_print(MSG_ERROR, "malloc failed");
        return -1;
    }
    driver_global_ctx = nullptr;
    driver_global_ctx_count = 0;
    set_logger_cb(ap_logger_output);

    // Until the loop runs, a failure releases what was set up so far.
    auto fail = [&interfaces] {
        delete[] interfaces.iface;
        interfaces.iface = nullptr;
        return -1;
    };
    // From here a failure undoes only the steps already taken; ap_teardown() is used once both
    // this and the event loop are up.
    if (eap_server_register_methods()) {
        debug_print(MSG_ERROR, "Failed to register EAP methods");
        return fail();
    }
    if (eloop_setup()) {
        debug_print(MSG_ERROR, "Failed to initialize event loop");
        eap_server_unregister_methods();
        return fail();
    }
    random_init(entropy_file);

    // The handlers keep a pointer to this local object, which works because the loop runs and is
    // torn down before the function returns.
    eloop_add_reconfig_signal(on_sighup_reload, &interfaces);
    eloop_add_signal(SIGUSR1, on_sigusr1_dump, &interfaces);
    eloop_add_terminate_signals(on_terminate_signal, &interfaces);

    openlog("corvane", 0, LOG_DAEMON);

    size_t ndrivers = registry_count();
    if (ndrivers == 0) {
        debug_print(MSG_ERROR, "No drivers enabled");
        ap_teardown(interfaces, debug_file, entropy_file);
        return -1;
    }
    // calloc() leaves each driver's context null until that driver sets one up, which is what
    // teardown tests. The count is stored only once the array exists.
    driver_global_ctx = static_cast<void **>(calloc(ndrivers, sizeof(void *)));
    if (!driver_global_ctx) {
        ap_teardown(interfaces, debug_file, entropy_file);
        return -1;
    }
    driver_global_ctx_count = ndrivers;

    int ret = 0;
    for (unsigned i = 0; i < interfaces.count; i++) {
        const char *path = argv[optind + int(i)];
        debug_print(MSG_ERROR, "Configuration file: %s", path);
        ap_iface *iface = corvane_iface_create(&interfaces, path);
        if (iface) {
            // Set before setup_interface(), so the callback is in place however early the setup
            // completes.
            iface->setup_complete = daemonize_after_setup;
            corvane_apply_debug_count(iface, debug_count);
        }
        // Short-circuiting keeps a null iface away from the two setup calls. The first failure
        // ends the loop, and teardown then releases the interfaces set up before it.
        if (!iface || init_driver(iface) || setup_interface(iface)) {
            interface_deinit_free(iface);
            // The interface was freed just above; a null slot keeps ap_teardown() from freeing it
            // again.
            interfaces.iface[i] = nullptr;
            ret = 1;
            break;
        }
        interfaces.iface[i] = iface;
    }
    if (ret == 0) {
        // The loop also ends when a later setup step failed or select()
        // failed: neither is a clean exit.
        if (eloop_serve() < 0 || interfaces.setup_failed)
            ret = 1;
    }
    ap_teardown(interfaces, debug_file, entropy_file);
    return ret;
}

namespace {

void station_usage() {
    printf("%s\n"
           "\n"
           "usage:\n"
           "  tessaly [-BddhKLqqstuvW] [-P<pid file>] [-g<global ctrl>] \\\n"
           "        -i<ifname> -c<config file> [-C<ctrl>] [-D<driver>] [-H<corvane path>][-p<driver_param>] \\\n"
           "        [-b<br_ifname>] [-f<debug file>] [-e<entropy file>] \\\n"
           "        [-o<override driver>] [-O<override ctrl>] \\\n"
           "        [-N -i<ifname> -c<conf> [-C<ctrl>] [-D<driver>] \\\n"
           "        [-p<driver_param>] [-b<br_ifname>] ...]\n"
           "\n"
           "drivers:\n",
           station_version);
    for (size_t i = 0; driver_registry[i]; i++)
        printf("  %s = %s\n", driver_registry[i]->name, driver_registry[i]->desc);
    printf("options:\n"
           "  -b = optional bridge interface name\n"
           "  -B = run daemon in the background\n"
           "  -c = Configuration file\n"
           "  -C = ctrl_interface parameter (only used if -c is not)\n"
           "  -i = interface name\n"
           "  -d = increase debugging verbosity (-dd even more)\n"
           "  -D = driver name (can be multiple drivers: nl80211,wext)\n"
           "  -e = entropy file\n"
           "  -g = global ctrl_interface\n"
           "  -K = include keys (passwords, etc.) in debug output\n"
           "  -t = include timestamp in debug messages\n"
           "  -h = show this help text\n"
           "  -H = connect to a corvane instance to manage state changes\n"
           "  \n"
           "  -o = override driver parameter for new interfaces\n"
           "  -O = override ctrl_interface parameter for new interfaces\n"
           "  -p = driver parameters\n"
           "  -P = PID file\n"
           "  -q = decrease debugging verbosity (-qq even less)\n"
           "  -v = show version\n"
           "  -W = wait for a control interface monitor before starting\n"
           "  -N = start describing new interface\n"
           "example:\n"
           "  tessaly -D%s -iwlan0 -c/etc/tessaly.conf\n",
           driver_registry[0] ? driver_registry[0]->name : "wext");
}

void station_license() {
    printf("%s\n\n"
           "This program is free software; it may be used, copied, changed and\n"
           "passed on under the terms its authors distribute it with.\n",
           station_version);
}

// Keeps descriptors 0..2 taken so that sockets never land on them.
void reserve_std_descriptors() {
    // open() returns the lowest free descriptor, so each pass fills one gap and leaves it open. If
    // only 0 is closed, the first pass takes 0, the second gets 3 or higher, closes it and stops.
    // Three passes suffice even if all are closed.
    for (int i = 0; i < 3; i++) {
        int fd = open("/dev/null", O_RDWR);
        if (fd > 2) {
            close(fd);
            break;
        }
    }
}

} // namespace

// Options fill either params, for the whole process, or *cur, for the interface being described.
// Except for the PID file path, the strings are pointers into argv and are not freed.
int station_personality_main(int argc, char **argv) {
    if (platform_init())
        return -1;
    tessaly_params params{};
    params.debug_level = MSG_INFO;

    size_t num_ifaces = 1;
    auto *ifaces = static_cast<tessaly_iface_params *>(calloc(1, sizeof(tessaly_iface_params)));
    if (!ifaces)
        return -1;
    tessaly_iface_params *cur = ifaces;
    reserve_std_descriptors();

    int exitcode = 0;
    optind = 1;
    for (;;) {
        int c = getopt(argc, argv, "b:Bc:C:D:de:f:g:hH:i:KLNo:O:p:P:qstuv::W");
        if (c < 0)
            break;
        switch (c) {
        case 'b':
            cur->bridge_ifname = optarg;
            break;
        case 'B':
            params.daemonize++;
            break;
        case 'c':
            cur->confname = optarg;
            break;
        case 'C':
            cur->ctrl_interface = optarg;
            break;
        case 'D':
            cur->driver = optarg;
            break;
        case 'd':
            // A lower level prints more, so -d and -q cancel each other out.
            params.debug_level--;
            break;
        case 'e':
            params.entropy_file = optarg;
            break;
        case 'g':
            params.ctrl_interface = optarg;
            break;
        case 'H':
            cur->ap_ctrl_path = optarg;
            break;
        case 'i':
            cur->ifname = optarg;
            break;
        case 'K':
            params.show_keys++;
            break;
        case 'L':
            station_license();
            goto out;
        case 'N': {
            // Starts a further interface: options before -N belong to the previous entry, those
            // after it to the new one. The result goes to a separate variable because a failed
            // realloc() leaves the old array valid, and it still has to be freed at the end.
            auto *n = static_cast<tessaly_iface_params *>(
                realloc(ifaces, (num_ifaces + 1) * sizeof(tessaly_iface_params)));
            if (!n) {
                exitcode = -1;
                goto out;
            }
            // The array may have moved, so cur must be taken anew. The added entry holds garbage
            // until it is reset to defaults.
            ifaces = n;
            cur = &ifaces[num_ifaces++];
            *cur = tessaly_iface_params{};
            break;
        }
        case 'o':
            params.override_driver = optarg;
            break;
        case 'O':
            params.override_ctrl_interface = optarg;
            break;
        case 'p':
            cur->driver_param = optarg;
            break;
        case 'P':
            free(params.pid_file);
            params.pid_file = os_make_absolute_path(optarg);
            break;
        case 'q':
            params.debug_level++;
            break;
        case 't':
            params.timestamp++;
            break;
        case 'v':
            if (!optarg) {
                printf("%s\n", station_version);
                exitcode = 0;
            } else {
                exitcode = 1;
            }
            goto out;
        case 'W':
            params.wait_for_monitor++;
            break;
        default:
            station_usage();
            exitcode = 0;
            goto out;
        }
    }
    {
        // The enclosing block ends the scope of these variables before the label, since C++ does
        // not let the gotos above jump past their initialisation.
        sta_global *global = station_global_init(&params);
        if (!global) {
            debug_print(MSG_ERROR, "Failed to initialize tessaly");
            exitcode = -1;
            goto out;
        }
        for (size_t i = 0; exitcode == 0 && i < num_ifaces; i++) {
            tessaly_iface_params *p = &ifaces[i];
            // An interface needs a name plus a configuration file or a control interface.
            if (!p->ifname || (!p->ctrl_interface && !p->confname)) {
                // With a global control interface, a single incomplete entry is accepted: the loop
                // ends with exitcode still 0 and the station core runs without an interface from
                // the command line.
                if (num_ifaces == 1 && params.ctrl_interface)
                    break;
                station_usage();
                exitcode = -1;
                break;
            }
            if (!station_add_iface(global, p))
                exitcode = -1;
        }
        if (exitcode == 0)
            exitcode = station_global_run(global);
        // Runs after failures too, and before params.pid_file and the array are freed, as the core
        // was given pointers to both.
        station_global_deinit(global);
    }
out:
    free(ifaces);
    free(params.pid_file);
    platform_deinit();
    return exitcode;
}
