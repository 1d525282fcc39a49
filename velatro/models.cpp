#include "velatro/models.hpp"

#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <utility>

#include "velatro/text.hpp"

namespace velatro {

Finding::Finding(std::string entity, std::size_t start, std::size_t end, std::u32string text,
                 double score, std::string source)
    : entity_(std::move(entity)),
      start_(start),
      end_(end),
      text_(std::move(text)),
      score_(score),
      source_(std::move(source)) {}

std::vector<Finding> Report::findings() const {
  std::vector<Finding> all;
  for (const PageReport& page : pages) {
    all.insert(all.end(), page.findings.begin(), page.findings.end());
  }
  return all;
}

std::map<std::string, std::size_t> Report::counts_by_entity() const {
  // std::string compares like memcmp, so the map's order is the code-point
  // order of the (UTF-8) type codes.
  std::map<std::string, std::size_t> counts;
  for (const PageReport& page : pages) {
    for (const Finding& f : page.findings) ++counts[f.entity()];
  }
  return counts;
}

namespace detail {

double round_score(double score) {
  if (!std::isfinite(score)) return score;
  // Round the exact binary value to three decimals, the way printf("%.3f")
  // does, then read the decimal back: 0.8 stays 0.8 rather than
  // 0.80000000000000004.
  std::array<char, 64> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), score, std::chars_format::fixed, 3);
  if (ec != std::errc()) return score;
  double rounded = score;
  std::from_chars(buf.data(), end, rounded);
  return rounded;
}

}  // namespace detail

nlohmann::ordered_json Report::to_dict() const {
  using nlohmann::ordered_json;
  ordered_json per_tipo = ordered_json::object();
  std::size_t total = 0;
  for (const auto& [entity, count] : counts_by_entity()) {
    per_tipo[entity] = count;
    total += count;
  }
  ordered_json pagine = ordered_json::array();
  for (const PageReport& page : pages) {
    ordered_json entita = ordered_json::array();
    for (const Finding& f : page.findings) {
      ordered_json item = ordered_json::object();
      item["tipo"] = f.entity();
      item["testo"] = text::to_utf8(f.text());
      item["start"] = f.start();
      item["end"] = f.end();
      item["score"] = detail::round_score(f.score());
      item["origine"] = f.source();
      entita.push_back(std::move(item));
    }
    ordered_json page_object = ordered_json::object();
    page_object["pagina"] = page.number;
    page_object["caratteri"] = page.chars;
    page_object["entita"] = std::move(entita);
    pagine.push_back(std::move(page_object));
  }

  ordered_json out = ordered_json::object();
  out["input"] = input_path;
  out["output"] = output_path ? ordered_json(*output_path) : ordered_json(nullptr);
  out["totale_entita"] = total;
  out["per_tipo"] = std::move(per_tipo);
  out["ocr_usato"] = used_ocr;
  out["verifica_superata"] = leaked.empty();
  out["residui"] = leaked;
  out["pagine"] = std::move(pagine);
  out["pagine_non_lette"] = unread_pages;
  out["pagine_immagini_non_lette"] = unread_image_pages;
  out["avvisi"] = notes;
  if (!untrusted_fonts.empty()) {
    ordered_json fonts = ordered_json::array();
    for (const UntrustedFont& font : untrusted_fonts) {
      ordered_json item = ordered_json::object();
      item["font"] = font.name;
      item["pagine"] = font.pages;
      fonts.push_back(std::move(item));
    }
    out["font_non_affidabili"] = std::move(fonts);
  }
  if (!areas.empty()) {
    ordered_json aree = ordered_json::array();
    for (const AreaReport& area : areas) {
      ordered_json item = ordered_json::object();
      item["pagina"] = area.page;
      item["tipo"] = area.entity;
      item["testo"] = text::to_utf8(area.text);
      item["rettangolo"] = {area.x0, area.y0, area.x1, area.y1};
      item["origine"] = "manuale";
      aree.push_back(std::move(item));
    }
    out["aree_manuali"] = std::move(aree);
  }
  return out;
}

// ---- JSON writers ----------------------------------------------------------
//
// nlohmann's dump() writes "," without a blank in the single-line layout and
// its float form depends on the build, so both layouts are written here. The
// output never depends on the process locale.

namespace {

void write_string(std::string& out, const std::string& s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < length;) {
    const int32_t begin = i;
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else if (c == 0xFFFD) {
      // Also stands for bytes that are not UTF-8 (a file name from a foreign
      // system, say), which would make the whole document unreadable.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s, static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin));
    }
  }
  out.push_back('"');
}

void write_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";  // JSON has no infinity or NaN
    return;
  }
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  std::string_view digits(buf.data(),
                          ec == std::errc() ? static_cast<std::size_t>(end - buf.data()) : 0);
  out += digits;
  if (digits.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

template <typename Int>
void write_integer(std::string& out, Int value) {
  std::array<char, 32> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), ec == std::errc() ? end : buf.data());
}

class Writer {
 public:
  // indent < 0: single line with ", " and ": ".
  explicit Writer(int indent) : indent_(indent) {}

  std::string write(const nlohmann::ordered_json& value) {
    out_.clear();
    write_value(value, 0);
    return std::move(out_);
  }

 private:
  void new_line(int depth) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth * indent_), ' ');
  }

  void separator(int depth) {
    if (indent_ < 0) {
      out_ += ", ";
    } else {
      out_.push_back(',');
      new_line(depth);
    }
  }

  void write_value(const nlohmann::ordered_json& value, int depth) {
    using value_t = nlohmann::ordered_json::value_t;
    switch (value.type()) {
      case value_t::object: {
        if (value.empty()) {
          out_ += "{}";
          return;
        }
        out_.push_back('{');
        if (indent_ >= 0) new_line(depth + 1);
        bool first = true;
        for (const auto& [key, member] : value.items()) {
          if (!first) separator(depth + 1);
          first = false;
          write_string(out_, key);
          out_ += ": ";
          write_value(member, depth + 1);
        }
        if (indent_ >= 0) new_line(depth);
        out_.push_back('}');
        return;
      }
      case value_t::array: {
        if (value.empty()) {
          out_ += "[]";
          return;
        }
        out_.push_back('[');
        if (indent_ >= 0) new_line(depth + 1);
        bool first = true;
        for (const auto& element : value) {
          if (!first) separator(depth + 1);
          first = false;
          write_value(element, depth + 1);
        }
        if (indent_ >= 0) new_line(depth);
        out_.push_back(']');
        return;
      }
      case value_t::string: write_string(out_, value.get_ref<const std::string&>()); return;
      case value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; return;
      case value_t::number_integer: write_integer(out_, value.get<std::int64_t>()); return;
      case value_t::number_unsigned: write_integer(out_, value.get<std::uint64_t>()); return;
      case value_t::number_float: write_float(out_, value.get<double>()); return;
      case value_t::null:
      case value_t::discarded:
      case value_t::binary: out_ += "null"; return;
    }
  }

  int indent_;
  std::string out_;
};

}  // namespace

std::string report_json_indented(const nlohmann::ordered_json& value) {
  return Writer(2).write(value);
}

std::string report_json_compact(const nlohmann::ordered_json& value) {
  return Writer(-1).write(value);
}

}  // namespace velatro

std::size_t std::hash<velatro::Finding>::operator()(const velatro::Finding& f) const noexcept {
  std::size_t h = std::hash<std::string>{}(f.entity());
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::size_t>{}(f.start()));
  mix(std::hash<std::size_t>{}(f.end()));
  mix(std::hash<std::u32string>{}(f.text()));
  mix(std::hash<double>{}(f.score()));
  mix(std::hash<std::string>{}(f.source()));
  return h;
}
