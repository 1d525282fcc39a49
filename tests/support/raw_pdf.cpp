#include "support/raw_pdf.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include "support/pipeline_fixtures.hpp"
#include "velatro/process.hpp"

namespace velatro::fixtures {

namespace {

std::string hex_of(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string stream_object(const std::string& dict_entries, const std::string& data) {
  return "<< " + dict_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

std::vector<unsigned char> raw_pdf(const std::map<int, std::string>& objects) {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::map<int, std::size_t> offsets;
  for (const auto& [num, body] : objects) {
    offsets[num] = out.size();
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  }
  const int size = objects.rbegin()->first + 1;
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
  for (int num = 1; num < size; ++num) {
    char line[32];
    const auto at = offsets.find(num);
    if (at == offsets.end())
      std::snprintf(line, sizeof line, "%010d 00000 f \n", 0);
    else
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", at->second);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return std::vector<unsigned char>(out.begin(), out.end());
}

std::string raw_pdf_text(const std::vector<std::string>& objects, const std::string& trailer_extra) {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " + trailer_extra +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string run(const std::string& command) {
  std::string out;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  return out;
}

std::string pdftotext(const std::vector<unsigned char>& pdf) {
  TempDir dir;
  write_bytes(dir / "in.pdf", pdf);
  const ProgramResult r = run_program("pdftotext", true, {(dir / "in.pdf").string(), "-"});
  EXPECT_TRUE(r.succeeded()) << r.err;
  return r.out;
}

std::string qdf(const std::vector<unsigned char>& pdf) {
  TempDir dir;
  write_bytes(dir / "in.pdf", pdf);
  const ProgramResult r = run_program(
      "qpdf", true, {"--qdf", "--object-streams=disable", (dir / "in.pdf").string(), (dir / "out.pdf").string()});
  EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 3) << r.err;  // 3: warnings only
  const std::vector<unsigned char> out = read_bytes(dir / "out.pdf");
  return std::string(out.begin(), out.end());
}

bool file_holds(const std::string& uncompressed, const std::string& value) {
  std::string be, le;
  for (char c : value) {
    be += '\0';
    be += c;
    le += c;
    le += '\0';
  }
  const std::string low = lower(uncompressed);
  return uncompressed.find(value) != std::string::npos || low.find(hex_of(value)) != std::string::npos ||
         uncompressed.find(be) != std::string::npos || uncompressed.find(le) != std::string::npos ||
         low.find(hex_of(be)) != std::string::npos;
}

}  // namespace velatro::fixtures
