// Small PDF files built in memory for the PDF tests: objects laid out in order with a correct
// classic cross-reference table, so a test changes only what it means to break.
#pragma once

#include <string>
#include <vector>

#include "repair_support.h"

namespace vl::repair::test {

struct PdfBuild {
  std::string text;
  std::vector<size_t> offsets;  // of each object's header, object i + 1 at offsets[i]
  size_t xref_offset = 0;
};

// Objects 1..n with the given bodies (the text between "obj" and "endobj"); the trailer names
// object 1 as the root unless `trailer` says otherwise.
inline PdfBuild build_pdf(const std::vector<std::string>& bodies, const std::string& trailer = "/Root 1 0 R") {
  PdfBuild b;
  b.text = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  for (size_t i = 0; i < bodies.size(); ++i) {
    b.offsets.push_back(b.text.size());
    b.text += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  b.xref_offset = b.text.size();
  b.text += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : b.offsets) {
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    b.text += line;
  }
  b.text += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " " + trailer + " >>\nstartxref\n" +
            std::to_string(b.xref_offset) + "\n%%EOF\n";
  return b;
}

// A catalog, a page tree and one page: what a reader needs to open a document.
inline std::vector<std::string> minimal_document() {
  return {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"};
}

// "<< dict /Length n >>\nstream\n" data "\nendstream".
inline std::string stream_object(const std::string& dict, const ByteVec& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" +
         std::string(data.begin(), data.end()) + "\nendstream";
}

}  // namespace vl::repair::test
