//===- FatalError.cpp -----------------------------------------------------===//
#include <onnc/Support/FatalError.h>

#include <cstdio>
#include <new>

using namespace onnc;

void onnc::fatalError(const std::string& pMessage, int pStatus) {
  throw FatalError(pMessage, pStatus);
}

int onnc::runGuarded(const std::function<int()>& pBody, int pFailureStatus) {
  try {
    return pBody();
  } catch (const FatalError& e) {
    if (!e.printed()) {
      std::fprintf(stderr, "E QELV: %s\n", e.what());
      std::fflush(stderr);
    }
    std::fflush(stdout);
    return e.status();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "E QELV: out of memory\n");
    std::fflush(stderr);
    return pFailureStatus;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "E QELV: %s\n", e.what());
    std::fflush(stderr);
    return pFailureStatus;
  }
}
