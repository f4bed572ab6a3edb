#include "core/log.h"

int main() {
  qv::log::Printf("qv-docdb-query started");
  return 0;
}
