// qv-dump: the capture helper. It is the only program of the agent that holds capture
// rights (installed with `setcap cap_net_raw,cap_net_admin+ep`), so it is kept small
// enough to audit in one sitting:
//
//   qv-dump -i any -B MiB -s snaplen -q -p -n -w - -f FILTER
//
// is the whole command line, exactly in this order. It opens the "any" pseudo-device
// (Linux cooked capture, link type 113) without promiscuous mode, installs FILTER, drops
// every capability, and writes the captured packets in the classic capture-file format
// to standard output, flushing after every batch (packets wait at most 10 ms in the
// kernel). It ends with status 0 on SIGTERM, SIGINT or SIGHUP and when the reader closes
// the pipe; 1 on a capture failure; 2 on a bad command line. It reads no environment
// variable, runs no other program and opens no file.
#include <fcntl.h>
#include <linux/capability.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitCapture = 1;
constexpr int kExitUsage = 2;
constexpr long kMaxBufferMiB = 4096;
constexpr long kMaxSnaplen = 262144;
constexpr size_t kMaxFilterLength = 1 << 20;
// How often the loop looks at the pipe and the signals when no packet arrives.
constexpr int kPollMs = 200;
// The longest a captured packet waits in a partly filled kernel block.
constexpr int kBlockTimeoutMs = 10;

struct Args {
  long bufferMiB = 0;
  long snaplen = 0;
  const char* filter = nullptr;
};

bool parseNumber(const char* text, long max, long& out) {
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0 && out <= max;
}

bool parseArgs(int argc, char** argv, Args& a) {
  if (argc != 14) return false;
  auto is = [&](int i, std::string_view want) { return std::string_view(argv[i]) == want; };
  if (!is(1, "-i") || !is(2, "any") || !is(3, "-B") || !is(5, "-s") || !is(7, "-q") ||
      !is(8, "-p") || !is(9, "-n") || !is(10, "-w") || !is(11, "-") || !is(12, "-f"))
    return false;
  if (!parseNumber(argv[4], kMaxBufferMiB, a.bufferMiB)) return false;
  if (!parseNumber(argv[6], kMaxSnaplen, a.snaplen) || a.snaplen == 0) return false;
  a.filter = argv[13];
  return std::strlen(a.filter) <= kMaxFilterLength;
}

// After the capture socket is open nothing needs a privilege any more: drop them all, and
// make sure nothing can regain one.
bool dropCapabilities() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capset, &header, data) != 0) return false;
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

int fail(pcap_t* p, const char* what, const char* detail) {
  std::fprintf(stderr, "qv-dump: %s: %s\n", what, detail);
  if (p) pcap_close(p);
  return kExitCapture;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parseArgs(argc, argv, args)) {
    std::fputs("usage: qv-dump -i any -B MiB -s snaplen -q -p -n -w - -f FILTER\n", stderr);
    return kExitUsage;
  }

  // Stop signals arrive through a descriptor the loop polls; a closed pipe shows up as a
  // write error (and as POLLERR on standard output) instead of killing the process.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) return fail(nullptr, "sigprocmask", "failed");
  int sigfd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) return fail(nullptr, "signalfd", std::strerror(errno));
  ::signal(SIGPIPE, SIG_IGN);

  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_create("any", errbuf);
  if (!p) return fail(nullptr, "pcap_create", errbuf);
  pcap_set_snaplen(p, static_cast<int>(args.snaplen));
  if (args.bufferMiB > 0) pcap_set_buffer_size(p, static_cast<int>(args.bufferMiB * 1048576));
  pcap_set_promisc(p, 0);
  // Packets come in blocks that the kernel hands over when full or after kBlockTimeoutMs.
  // Immediate mode would instead give every packet a fixed-size slot as large as the
  // biggest frame of any interface (64 KiB for loopback), so the buffer would hold only a
  // hundred-odd packets, and a burst (loopback also shows every packet twice to "any")
  // would overflow it while the reader catches up.
  pcap_set_timeout(p, kBlockTimeoutMs);
  int st = pcap_activate(p);
  if (st < 0) return fail(p, "pcap_activate", pcap_geterr(p));
  if (st > 0) std::fprintf(stderr, "qv-dump: pcap_activate: %s\n", pcap_statustostr(st));
  // The reader composes its filter for Linux cooked capture.
  if (pcap_datalink(p) != DLT_LINUX_SLL && pcap_set_datalink(p, DLT_LINUX_SLL) != 0)
    return fail(p, "pcap_set_datalink", pcap_geterr(p));
  if (!dropCapabilities()) return fail(p, "dropping capabilities", std::strerror(errno));

  bpf_program prog{};
  if (pcap_compile(p, &prog, args.filter, 1, PCAP_NETMASK_UNKNOWN) != 0)
    return fail(p, "pcap_compile", pcap_geterr(p));
  st = pcap_setfilter(p, &prog);
  pcap_freecode(&prog);
  if (st != 0) return fail(p, "pcap_setfilter", pcap_geterr(p));

  pcap_dumper_t* dumper = pcap_dump_fopen(p, stdout);
  if (!dumper) return fail(p, "pcap_dump_fopen", pcap_geterr(p));
  // The header goes out at once: the reader opens the stream as soon as it arrives.
  if (pcap_dump_flush(dumper) != 0) {
    pcap_close(p);
    return kExitOk;
  }
  if (pcap_setnonblock(p, 1, errbuf) != 0) return fail(p, "pcap_setnonblock", errbuf);
  int capfd = pcap_get_selectable_fd(p);
  if (capfd < 0) return fail(p, "pcap_get_selectable_fd", "no selectable descriptor");

  int code = kExitOk;
  for (;;) {
    pollfd fds[3] = {{capfd, POLLIN, 0}, {sigfd, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    if (poll(fds, 3, kPollMs) < 0 && errno != EINTR) {
      code = fail(nullptr, "poll", std::strerror(errno));
      break;
    }
    if (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) break;  // reader gone
    // Asked to stop: what the kernel has already handed over still goes out, so the
    // reader gets every packet up to the stop and then the end of the stream.
    const bool stop = (fds[1].revents & POLLIN) != 0;
    int n = pcap_dispatch(p, -1, pcap_dump, reinterpret_cast<u_char*>(dumper));
    if (n == PCAP_ERROR) {
      code = fail(nullptr, "pcap_dispatch", pcap_geterr(p));
      break;
    }
    if (n > 0 && pcap_dump_flush(dumper) != 0) break;  // reader gone
    if (stop) break;
  }
  // The dumper shares standard output; closing it flushes what is left, if anyone reads.
  pcap_dump_close(dumper);
  pcap_close(p);
  return code;
}
