#include "capture/pcap.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <numeric>
#include <optional>
#include <utility>

#include "capture/bitutils.h"
#include "core/log.h"
#include "platform/devname.h"

namespace qv::capture {

namespace {

// The signal that interrupts a read blocked on a capture pipe: its handler does nothing,
// and it is installed without SA_RESTART so that the read returns and the loop sees the
// break request.
int readWakeSignal() {
  static const int sig = [] {
    const int s = SIGRTMIN;
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    ::sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

constexpr size_t kErrBufSize = 256;  // at least PCAP_ERRBUF_SIZE

// Setter and activation failures carry only the library's status number.
std::unexpected<std::string> statusErr(int status) {
  return Err(fmt::format("{}(errnum={})", "", status));
}

std::mutex& deviceListingLock() {
  static std::mutex m;
  return m;
}

constexpr std::array<uint8_t, 6> kLoopbackMac = {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50};
constexpr std::array<uint8_t, 6> kBroadcastMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Npcap lists devices without reliable state flags, so every listed device counts as
// up there; libpcap on Linux reports whether the interface is up, and a device that
// is down cannot be activated.
bool libraryMarksUp(bpf_u_int32 flags) {
#ifdef _WIN32
  (void)flags;
  return true;
#else
  return (flags & PCAP_IF_UP) != 0;
#endif
}

std::optional<IpAddr> convertAddress(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return IpAddr::V4(b[0], b[1], b[2], b[3]);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IpAddr::V6(
        std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16));
  }
  log::Debugf("Unsupported address type {}", static_cast<int>(sa->sa_family));
  return std::nullopt;
}

void addUnique(std::vector<IpAddr>& to, const IpAddr& ip) {
  const std::string text = ip.String();
  for (const auto& have : to) {
    if (have.String() == text) return;
  }
  to.push_back(ip);
}

}  // namespace

std::string InterfaceFlagsString(uint32_t flags) {
  static constexpr std::array<std::pair<uint32_t, std::string_view>, 6> kNames = {{
      {kIfUp, "up"},
      {kIfBroadcast, "broadcast"},
      {kIfLoopback, "loopback"},
      {kIfPointToPoint, "pointtopoint"},
      {kIfMulticast, "multicast"},
      {kIfRunning, "running"},
  }};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!(flags & bit)) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out.empty() ? "0" : out;
}

Result<std::unique_ptr<Pcap>> Pcap::Create(std::string_view device) {
  std::unique_ptr<Pcap> p(new Pcap());
  p->Device = platform::NormalizeCaptureDeviceName(device);
  p->datalinkType_ = -1;
  char errbuf[kErrBufSize] = {};
  p->cptr_ = pcap_create(p->Device.c_str(), errbuf);
  if (!p->cptr_) return Err(std::string(errbuf));
  return p;
}

Result<std::unique_ptr<Pcap>> Pcap::adoptOffline(std::unique_ptr<Pcap> p, pcap_t* handle,
                                                 const char* errbuf) {
  if (!handle) return Err(std::string(errbuf));
  p->cptr_ = handle;
  p->offline_ = true;
  p->Snaplen = pcap_snapshot(handle);
  p->datalinkType_ = pcap_datalink(handle);
  if (p->datalinkType_ < 0) {
    const int dlt = p->datalinkType_;
    pcap_close(handle);
    p->cptr_ = nullptr;
    return Err(fmt::format("invalid DLT {}", dlt));
  }
  return p;
}

Result<std::unique_ptr<Pcap>> Pcap::OpenOffline(std::string_view filename) {
  // The capture helper's pipe has no file name; it is opened with OpenOfflineStream.
  if (filename.empty()) return Err("OpenOffline() requires a filename on Windows");
  std::unique_ptr<Pcap> p(new Pcap());
  p->FileName = std::string(filename);
  char errbuf[kErrBufSize] = {};
  pcap_t* h = nullptr;
  if (p->FileName != "-") {  // "-" is the standard input to the library
    if (FILE* f = std::fopen(p->FileName.c_str(), "rb")) {
      p->fileBuffer_ = std::make_unique_for_overwrite<char[]>(kFileBufferBytes);
      std::setvbuf(f, p->fileBuffer_.get(), _IOFBF, kFileBufferBytes);
      h = pcap_fopen_offline(f, errbuf);
      // On failure the library leaves the stream to us.
      if (!h) std::fclose(f);
    }
  }
  // Anything the stream could not do (a missing file, standard input, a bad header) is
  // opened the library's own way, which also gives its usual error texts.
  if (!h) {
    p->fileBuffer_.reset();
    h = pcap_open_offline(p->FileName.c_str(), errbuf);
  }
  return adoptOffline(std::move(p), h, errbuf);
}

Result<std::unique_ptr<Pcap>> Pcap::OpenOfflineStream(FILE* stream) {
  if (!stream) return Err("OpenOffline() requires an open stream");
  std::unique_ptr<Pcap> p(new Pcap());
  char errbuf[kErrBufSize] = {};
  pcap_t* h = pcap_fopen_offline(stream, errbuf);
  // On failure the library leaves the stream to us; on success it closes it with pcap_close.
  if (!h) std::fclose(stream);
  return adoptOffline(std::move(p), h, errbuf);
}

Pcap::~Pcap() {
  Close();
}

Status Pcap::SetBufferSize(int bytes) {
  if (bytes < 0) return Err("negative buffer size");
  if (int st = pcap_set_buffer_size(cptr_, bytes); st < 0) return statusErr(st);
  return {};
}

Status Pcap::SetSnaplen(int n) {
  if (int st = pcap_set_snaplen(cptr_, n); st != 0) return statusErr(st);
  Snaplen = n;
  return {};
}

Status Pcap::SetPromisc(bool on) {
  if (int st = pcap_set_promisc(cptr_, on ? 1 : 0); st != 0) return statusErr(st);
  Promisc = on ? 1 : 0;
  return {};
}

Status Pcap::SetTimeout(int ms) {
  if (int st = pcap_set_timeout(cptr_, ms); st != 0) return statusErr(st);
  Timeout = ms;
  return {};
}

Status Pcap::Activate() {
  // A warning leaves a handle that does not capture as configured; treat it as failure.
  if (int st = pcap_activate(cptr_); st != 0) return statusErr(st);
  datalinkType_ = pcap_datalink(cptr_);
  if (datalinkType_ < 0) return Err(fmt::format("invalid DLT {}", datalinkType_));
  return {};
}

int Pcap::Datalink() const {
  return cptr_ ? pcap_datalink(cptr_) : datalinkType_;
}

std::string Pcap::GetErr() const {
  return cptr_ ? std::string(pcap_geterr(cptr_)) : "";
}

Result<uint32_t> Pcap::Setfilter(std::string_view text) {
  if (!cptr_) return Err("capture handle is closed");
  const std::string filter(text);
  bpf_program prog{};
  if (pcap_compile(cptr_, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) {
    return Err(GetErr());
  }
  if (pcap_setfilter(cptr_, &prog) == -1) {
    std::string err = GetErr();
    pcap_freecode(&prog);
    return Err(std::move(err));
  }
  Filters.push_back(filter);
  const uint32_t instructions = prog.bf_len;
  pcap_freecode(&prog);
  return instructions;
}

void Pcap::handlePacket(unsigned char* user, const pcap_pkthdr* h, const unsigned char* bytes) {
  auto* self = reinterpret_cast<Pcap*>(user);
  self->pktCnt_.fetch_add(1, std::memory_order_relaxed);
  const int kind = NewPacketAllocless(*h, bytes, self->datalinkType_, self->Packet);
  if (kind != kDecodeOk) {
    self->pktErr_[kind].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // An exception must not unwind through the library's C frames: keep it, stop the
  // loop, and rethrow it to the caller once the loop has returned.
  try {
    if (self->loopCallback_(self->Packet)) self->BreakLoop();
  } catch (...) {
    self->loopFault_ = std::current_exception();
    self->BreakLoop();
  }
}

void Pcap::LoopWithCallbackAllocless(int count, PacketConsumer consumer) {
  if (!cptr_) {
    log::Warnf("pcap_loop failure: capture handle is closed");
    return;
  }
  loopCallback_ = std::move(consumer);
  loopFault_ = nullptr;
  if (offline_) {
    readWakeSignal();
    std::lock_guard lock(m_);
    loopThread_ = pthread_self();
  }
  const int rc = pcap_loop(cptr_, count, &Pcap::handlePacket, reinterpret_cast<u_char*>(this));
  if (offline_) {
    std::lock_guard lock(m_);
    loopThread_.reset();
  }
  if (loopFault_) std::rethrow_exception(std::exchange(loopFault_, nullptr));
  if (rc == -1) log::Warnf("pcap_loop failure: {}", GetErr());
}

void Pcap::BreakLoop() {
  // pcap_breakloop only sets a flag (and wakes a blocked read), so it is safe to call
  // here directly from any thread, including the consumer inside the loop.
  std::lock_guard lock(m_);
  if (cptr_) pcap_breakloop(cptr_);
  // A reader blocked on a pipe only notices the request once its read returns.
  if (loopThread_ && !pthread_equal(*loopThread_, pthread_self()))
    pthread_kill(*loopThread_, readWakeSignal());
}

void Pcap::Close() {
  std::lock_guard lock(m_);
  if (!cptr_) return;
  pcap_close(cptr_);
  cptr_ = nullptr;
}

uint32_t Pcap::DecodeErrors(int kind) const {
  if (kind < 0 || kind >= kDecodeKinds) return 0;
  return pktErr_[kind].load(std::memory_order_relaxed);
}

Result<Stat> Pcap::Getstats() {
  pcap_stat ps{};
  if (!cptr_) return Err("capture handle is closed");
  // The library keeps no statistics for a file or a stream (the capture helper's): what
  // was read is all there is to count, and nothing was dropped on this side.
  if (offline_) {
    ps.ps_recv = PacketCount();
  } else if (pcap_stats(cptr_, &ps) == -1) {
    return Err(GetErr());
  }
  Stat st;
  for (int k = 1; k < kDecodeKinds; ++k) {
    if (uint32_t n = DecodeErrors(k)) st.DecodeErr.emplace(std::string(DecodeKindName(k)), n);
  }
  st.Captured = PacketCount();
  st.Received = ps.ps_recv;
  st.Dropped = ps.ps_drop;
  st.IfDropped = ps.ps_ifdrop;
  return st;
}

std::vector<Interface> ListInterfaces(const pcap_if_t* devs, std::string_view loopbackPseudoName) {
  std::vector<Interface> out;
  Interface loopback;  // the Npcap loopback pseudo-device, when the library lists one
  for (const pcap_if_t* d = devs; d; d = d->next) {
    if (!d->name || d->name[0] == '\0') break;
    Interface itf;
    itf.Name = d->name;
    if (d->description) itf.Description = d->description;
    const bool isLoopback = (d->flags & PCAP_IF_LOOPBACK) != 0;
    itf.HardwareAddr = isLoopback ? kLoopbackMac : kBroadcastMac;
    if (isLoopback) itf.Flags |= kIfLoopback;
    if (libraryMarksUp(d->flags)) itf.Flags |= kIfUp;
    for (const pcap_addr_t* a = d->addresses; a; a = a->next) {
      if (auto ip = convertAddress(a->addr)) itf.Addresses.push_back(*ip);
    }
    if (!itf.Addresses.empty()) {
      for (const auto& ip : itf.Addresses) addUnique(loopback.Addresses, ip);
      out.push_back(std::move(itf));
    } else if (isLoopback && !loopbackPseudoName.empty() && itf.Name == loopbackPseudoName) {
      loopback.Name = itf.Name;
      loopback.Description = itf.Description;
      loopback.HardwareAddr = itf.HardwareAddr;
      loopback.Flags = itf.Flags;
    }
  }
  if (!loopback.Name.empty()) {
    addUnique(loopback.Addresses, IpAddr::V4(127, 0, 0, 1));
    addUnique(loopback.Addresses, *IpAddr::Parse("::1"));
    out.push_back(std::move(loopback));
  }
  return out;
}

Result<std::vector<Interface>> FindAllDevs() {
  std::lock_guard lock(deviceListingLock());
  char errbuf[kErrBufSize] = {};
  pcap_if_t* devs = nullptr;
  if (pcap_findalldevs(&devs, errbuf) != 0 || !devs) {
    if (devs) pcap_freealldevs(devs);
    return Err(std::string(errbuf));
  }
  auto out = ListInterfaces(devs, platform::LoopbackPseudoDeviceName());
  pcap_freealldevs(devs);
  return out;
}

Result<Interface> FindOneDev(std::string_view name) {
  auto devs = FindAllDevs();
  if (!devs) return Err(kEndOfData);
  for (const auto& d : *devs) {
    if (d.Name == name) return d;
  }
  return Err(kEndOfData);
}

}  // namespace qv::capture
