#include "desktop/src/application.hpp"

#include <cstdio>

namespace quillmarsh::desktop {

int run_desktop_application(const std::vector<std::string>& /*args*/, StartupActivations /*activations*/,
                            ApplicationOptions /*options*/) {
  std::fputs("Quillmarsh desktop runtime failed: the window host is unavailable\n", stderr);
  return kExitRuntimeFailure;
}

}  // namespace quillmarsh::desktop
