/* The floor for reading a capture: libpcap's own pcap_loop over the whole file with a
 * callback that does nothing. Prints the frame count and the CPU seconds it took (user +
 * system), which the whole-agent figures are divided by. */
#include <pcap/pcap.h>
#include <stdio.h>
#include <sys/resource.h>

static void nothing(u_char* user, const struct pcap_pkthdr* h, const u_char* bytes) {
  (void)h;
  (void)bytes;
  ++*(unsigned long*)user;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s CAPTURE\n", argv[0]);
    return 2;
  }
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(argv[1], err);
  if (!p) {
    fprintf(stderr, "%s: %s\n", argv[1], err);
    return 1;
  }
  unsigned long frames = 0;
  if (pcap_loop(p, -1, nothing, (u_char*)&frames) == PCAP_ERROR) {
    fprintf(stderr, "%s: %s\n", argv[1], pcap_geterr(p));
    return 1;
  }
  pcap_close(p);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  double cpu = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 +
               (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec / 1e6;
  printf("frames=%lu cpu_seconds=%.3f\n", frames, cpu);
  return 0;
}
