/*
 * Renders one statistics event as JSON twice in a single pass: an object appended to a shared
 * array text, and a flat record handed back to the caller. Values are turned into text once, and
 * both renderings read them through views. AppendEventReport runs once per event on the same
 * `reports` string, whose first call opens the array; FinishReport then closes it and wraps it
 * with the common members. Both sort through AppendRecordObject, which also settles name clashes.
 */
#include "sdk/base/statistics/conference_statistics_record.h"

#include <algorithm>

#include "sdk/base/statistics/conference_statistics_util.h"

namespace zuv::conference {
namespace {

// One member of a JSON object being written: its name and its value's compact
// text. Members with the same name: the higher rank wins.
struct RecordMember {
  // Views only: the strings behind `name` and `text` must outlive the vector of members.
  std::string_view name;
  std::string_view text;
  int rank;
};

// Writes the members as one compact JSON object, in byte order of their
// names, as the compact writer orders an object's members.
void AppendRecordObject(std::vector<RecordMember>* members, std::string* out) {
  // Higher rank sorts first within a name, so the loop keeps the first of each run. An attribute
  // "date" (rank 1) thus replaces the scalar "date" (rank 0).
  std::sort(members->begin(), members->end(), [](const RecordMember& a, const RecordMember& b) {
    const int c = a.name.compare(b.name);
    return c != 0 ? c < 0 : a.rank > b.rank;
  });
  *out += '{';
  std::string_view last;
  bool first = true;
  for (const RecordMember& m : *members) {
    // Without the `first` test, an empty name in front would equal the initial `last` and be lost.
    if (!first && m.name == last) continue;
    if (!first) *out += ',';
    first = false;
    last = m.name;
    AppendQuotedJson(m.name, out);
    *out += ':';
    out->append(m.text);
  }
  *out += '}';
}

std::string QuotedText(std::string_view text) {
  std::string out;
  AppendQuotedJson(text, &out);
  return out;
}

}  // namespace

std::string AppendEventReport(const vela::media::StatsEvent& e,
                              std::string_view batch,
                              std::string_view date,
                              std::string_view timestamp,
                              std::string_view format_date,
                              const RecordCommonMembers& common,
                              std::string* reports) {
  const std::string batch_text = batch.empty() ? std::string() : QuotedText(batch);
  const std::string event_text = QuotedText(e.event);
  const std::string module_text = QuotedText(e.module);
  const std::string format_date_text = QuotedText(format_date);
  std::vector<RecordMember> members;
  members.reserve(6 + common.size() + (e.attributes.isObject() ? e.attributes.size() : 0));
  // Pushed in byte order of the names, because the loop over `scalar_count` writes them unsorted.
  if (!batch.empty()) members.push_back({"batch", batch_text, 0});
  members.push_back({"date", date, 0});
  members.push_back({"event", event_text, 0});
  members.push_back({"formatDate", format_date_text, 0});
  members.push_back({"module", module_text, 0});
  members.push_back({"timestamp", timestamp, 0});
  const size_t scalar_count = members.size();

  // The attribute object's members come in key order from the JSON value.
  std::vector<std::string> attribute_texts;
  std::string attr_text;
  if (e.attributes.isObject()) {
    attribute_texts.reserve(e.attributes.size());
    // All texts are finished before any view of them is taken; a vector that grew later could move
    // the strings and leave views dangling.
    for (auto it = e.attributes.begin(); it != e.attributes.end(); ++it) {
      attribute_texts.emplace_back();
      AppendCompactJson(*it, &attribute_texts.back());
    }
    attr_text += '{';
    size_t i = 0;
    for (auto it = e.attributes.begin(); it != e.attributes.end(); ++it, ++i) {
      const char* end = nullptr;
      const char* name = it.memberName(&end);
      const std::string_view key(name, static_cast<size_t>(end - name));
      if (i > 0) attr_text += ',';
      AppendQuotedJson(key, &attr_text);
      attr_text += ':';
      attr_text += attribute_texts[i];
      members.push_back({key, attribute_texts[i], 1});
    }
    attr_text += '}';
  } else {
    // A value that is not an object still becomes "attr", but adds nothing to the flat record.
    AppendCompactJson(e.attributes, &attr_text);
  }

  // "attr" sorts before every scalar member, which are already in order.
  *reports += reports->empty() ? '[' : ',';
  *reports += "{\"attr\":";
  *reports += attr_text;
  for (size_t i = 0; i < scalar_count; ++i) {
    *reports += ',';
    AppendQuotedJson(members[i].name, reports);
    *reports += ':';
    reports->append(members[i].text);
  }
  *reports += '}';

  for (const auto& [key, text] : common) members.push_back({key, text, 2});
  std::string flat;
  AppendRecordObject(&members, &flat);
  return flat;
}

// Needs at least one earlier AppendEventReport on `reports`, since that call writes the opening
// bracket.
std::string FinishReport(const RecordCommonMembers& common, std::string reports) {
  reports += ']';
  std::vector<RecordMember> members;
  members.reserve(common.size() + 1);
  for (const auto& [key, text] : common) members.push_back({key, text, 0});
  // The member views `reports`, so the closing bracket has to be added before this.
  members.push_back({"reports", reports, 0});
  std::string json;
  json.reserve(reports.size() + 512);
  AppendRecordObject(&members, &json);
  return json;
}

}  // namespace zuv::conference
