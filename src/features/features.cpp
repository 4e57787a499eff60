/*
 * Merges a compiled-in table with entries set at run time into one list and answers questions
 * about it. FeatureID makes the key by which List drops duplicates, and Count and HasFeature each
 * build a fresh List, so all three see the same merge. SetDynamic replaces one category's entries
 * under the exclusive lock, while List copies them under the shared one.
 */
#include "features/features.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "base/text.h"
#include "base/utf8.h"
#include "features/catalogue.h"

namespace ardun::features {
namespace {

// Full Unicode lower-casing of one code point, independent of the process's
// locale.
char32_t LowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  // Made once, on first use, and kept for the life of the process. When it cannot be made,
  // characters outside ASCII keep their case.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t c = utf8::Decode(s, i, &len);
    // A real U+FFFD takes three bytes in UTF-8, so length 1 over a high byte marks a byte that did
    // not decode.
    if (c == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += s[i];  // keep an invalid byte as it is
    } else {
      utf8::Append(out, LowerRune(c));
    }
    i += len;
  }
  return out;
}

}  // namespace

void to_json(Json& j, const Feature& f) {
  j = Json::object();
  j["id"] = f.id;
  j["category"] = f.category;
  j["name"] = f.name;
  if (f.dynamic) j["dynamic"] = true;
}

std::string FeatureID(std::string_view category, std::string_view name) {
  std::string slug;
  // True while the slug ends in "-", so a whole run of other characters adds just one.
  bool dash = false;
  std::string lower = Lower(name);
  for (size_t i = 0; i < lower.size();) {
    size_t len = 0;
    char32_t c = utf8::Decode(lower, i, &len);
    i += len;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += static_cast<char>(c);
      dash = false;
    } else if (!dash) {
      slug += '-';
      dash = true;
    }
  }
  // "--Über  Tool!!" has become "-ber-tool-" here and is cut to "ber-tool". A name with no usable
  // character leaves an empty slug, and the id then ends in its dot.
  size_t b = slug.find_first_not_of('-');
  if (b == std::string::npos) {
    slug.clear();
  } else {
    slug = slug.substr(b, slug.find_last_not_of('-') - b + 1);
  }
  std::string id(category);
  id += '.';
  id += slug;
  return id;
}

std::vector<Feature> Catalogue::List() const {
  std::vector<Feature> out;
  std::unordered_set<std::string> seen;
  for (const StaticCategory& cat : StaticCatalogue()) {
    for (std::string_view name : cat.names) {
      Feature f{FeatureID(cat.key, name), std::string(cat.key), std::string(name), false};
      if (seen.insert(f.id).second) out.push_back(std::move(f));
    }
  }
  {
    std::shared_lock lock(mu_);
    for (const auto& [category, entries] : dynamic_) {
      for (const Feature& f : entries) {
        if (seen.insert(f.id).second) out.push_back(f);
      }
    }
  }
  // Entries equal in both category and name would share an id, so none are left to tie and the
  // order is fully determined.
  std::sort(out.begin(), out.end(), [](const Feature& a, const Feature& b) {
    if (a.category != b.category) return a.category < b.category;
    return a.name < b.name;
  });
  return out;
}

size_t Catalogue::Count() const { return List().size(); }

bool Catalogue::HasFeature(std::string_view query) const {
  std::string q = Lower(text::TrimSpace(query));
  if (q.empty()) return false;
  std::vector<Feature> all = List();
  for (const Feature& f : all) {
    if (f.id == q || f.category == q || Lower(f.name) == q) return true;
  }
  // The length is in bytes. Short queries stop here because they would turn up inside unrelated
  // words.
  if (q.size() <= 3) return false;
  for (const Feature& f : all) {
    if (Lower(f.name).find(q) != std::string::npos) return true;
  }
  return false;
}

void Catalogue::SetDynamic(std::string_view category, const std::vector<std::string>& names) {
  // The entries are built before the lock is taken, so readers wait only for the swap.
  std::vector<Feature> entries;
  entries.reserve(names.size());
  for (const std::string& name : names) {
    entries.push_back(Feature{FeatureID(category, name), std::string(category), name, true});
  }
  std::unique_lock lock(mu_);
  if (entries.empty()) {
    dynamic_.erase(std::string(category));
  } else {
    dynamic_[std::string(category)] = std::move(entries);
  }
}

}  // namespace ardun::features
