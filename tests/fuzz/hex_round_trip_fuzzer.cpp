// SPDX-License-Identifier: GPL-3.0-or-later
// The Intel HEX reader on arbitrary files, and the writer's output read back: what the reader
// accepted and the writer could place comes back byte for byte.

#include <cstdlib>
#include <map>
#include <sstream>

#include "programming/hex_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using ByteMap = std::map<uint64_t, uint8_t>;

// The bytes the chain leaves in memory, later requests winning.
ByteMap Flatten(const mkii::MemoryChain& chain) {
  ByteMap bytes;
  for (const MemoryRequest* request = chain.First(); request != nullptr; request = request->next) {
    for (uint32_t i = 0; i < request->length; ++i) bytes[uint64_t{request->address} + i] = request->buffer[i];
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mkii;
  MemoryChain chain;
  MessageLines log;
  if (!ReadHexFile(chain, kMemoryFlash, fuzz::WriteScratchFile({data, size}).string(), log)) {
    if (log.LineCount() != 1 || !chain.Empty()) std::abort();  // one line says why, nothing handed on
    return 0;
  }
  std::ostringstream written;
  HexWriter writer(written);
  for (const MemoryRequest* request = chain.First(); request != nullptr; request = request->next) {
    if (!writer.WriteBlock(request->address, {request->buffer, request->length})) return 0;  // beyond 1 MiB
  }
  written << kHexEndOfFileLine << "\r\n";
  const std::string text = written.str();
  MemoryChain again;
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!ReadHexFile(again, kMemoryFlash, fuzz::WriteScratchFile(bytes).string(), log)) std::abort();
  if (Flatten(again) != Flatten(chain)) std::abort();
  return 0;
}
