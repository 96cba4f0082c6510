#include "project/descriptor_reader.h"

#include <vector>

#include "support/large_pages.h"

namespace vorhal::project {

bool read_string_list(json::Cursor& cursor, std::vector<std::string>& out) {
  out.clear();
  // Counted first on a copy of the cursor: a long list (a fixture's expected protocol types) then
  // takes one allocation instead of a series of ever larger ones, each touched afresh.
  std::size_t count = 0;
  json::Cursor ahead = cursor;
  std::string_view text;
  std::string scratch;
  if (ahead.array("a sequence", [&] {
        ++count;
        return ahead.string_ref(text, scratch);
      })) {
    out.reserve(count);
    prefault(out.data(), count * sizeof(std::string));
  }
  return cursor.array("a sequence", [&] {
    out.emplace_back();
    return cursor.string(out.back());
  });
}

expected<ConnectorProject, std::string> read_descriptor(std::string_view bytes) {
  return json::read_document<ConnectorProject>(bytes);
}

}  // namespace vorhal::project
