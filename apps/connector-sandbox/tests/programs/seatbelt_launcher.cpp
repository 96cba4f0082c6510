// The launcher with the Seatbelt backend, built for the tests only: sandbox-exec exists only on
// macOS, so a stand-in takes its place here. The shipped connector-sandbox has no such switch.
#include "launcher.h"
#include "seatbelt_backend.h"

int main(int argc, char** argv) {
  vorhal::sandbox::SeatbeltBackend backend(SANDBOX_EXEC_STANDIN);
  return vorhal::sandbox::run_launcher(argc, argv, backend);
}
