// connector-sandbox: confines one connector and watches its memory. The backend is fixed at build
// time by the platform; nothing the connector or its environment controls can choose another.
#if defined(__APPLE__)
#include "seatbelt_backend.h"
#else
#include "landlock_backend.h"
#endif
#include "launcher.h"

int main(int argc, char** argv) {
#if defined(__APPLE__)
  vorhal::sandbox::SeatbeltBackend backend;
#elif defined(CONNECTOR_SANDBOX_LANDLOCK_ABI_CAP)
  // A test build that behaves as on an older kernel (see CMakeLists.txt); never installed.
  vorhal::sandbox::LandlockBackend backend(CONNECTOR_SANDBOX_LANDLOCK_ABI_CAP);
#else
  vorhal::sandbox::LandlockBackend backend;
#endif
  return vorhal::sandbox::run_launcher(argc, argv, backend);
}
