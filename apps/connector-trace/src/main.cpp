#include "tracer.h"

int main(int argc, char** argv) { vorhal::trace::run_tracer(argc, argv); }
