//===- Registrar.cpp ------------------------------------------------------===//
#include <qelv/binding/Registrar.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace qelv::binding;

namespace {
// A function-local static is built on first use, so Registration objects in other source files can
// append during static initialization, whatever order those files initialize in.
std::vector<std::pair<std::string, DefineFn>>& registrations() {
  static std::vector<std::pair<std::string, DefineFn>> s_List;
  return s_List;
}
} // anonymous namespace

Registration::Registration(const char* pName, DefineFn pDefine) {
  registrations().emplace_back(pName, pDefine);
}

void qelv::binding::defineAll(pybind11::module_& pModule) {
  std::vector<std::pair<std::string, DefineFn>> list = registrations();
  // Sorting a copy leaves the registered list as it was; entries with equal names keep their
  // registration order.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : list)
    entry.second(pModule);
}
