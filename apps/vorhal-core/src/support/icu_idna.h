// UTS #46 ToASCII through the distribution's ICU, which is loaded the first time a host that is
// not plain ASCII needs it. Most runs never see such a host, and loading ICU costs more than a
// whole `status` run, so the program is not linked against it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorhal::icu {

// ToASCII of a UTF-8 domain with the options the URL Standard fixes (CheckBidi and CheckJoiners
// on, non-transitional processing, STD3 rules off); the errors of CheckHyphens and
// VerifyDnsLength, which the standard turns off and ICU cannot, are ignored. nullopt when ICU
// finds the domain invalid, and also when the ICU library cannot be loaded at all: a host is then
// refused rather than passed on unconverted.
std::optional<std::string> domain_to_ascii(std::string_view utf8);

// The shared library loaded for it, e.g. "libicuuc.so.72": the package that ships the programs
// must depend on the package that provides it.
std::string_view library_name();

}  // namespace vorhal::icu
