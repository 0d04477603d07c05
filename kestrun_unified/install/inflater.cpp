/*
 * Hands the ZIP reader ISA-L's inflater when make_isal_inflater returns one, zlib's otherwise.
 */
#include "kestrun_unified/install/inflater.h"

namespace kestrun_unified::install {

std::unique_ptr<Inflater> make_inflater() {
  if (std::unique_ptr<Inflater> isal = make_isal_inflater()) {
    return isal;
  }
  return make_zlib_inflater();
}

}  // namespace kestrun_unified::install
