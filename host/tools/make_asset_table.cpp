// Build-time generator of the asset table: every file under a folder becomes one entry keyed by
// "/" + its relative path, its bytes Brotli-compressed into one blob. It writes a gperf keyword
// file (the perfect hash is computed by gperf) and the blob; outputs are only rewritten when their
// content changes, so an unchanged page does not rebuild the host.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One row of the table: offset and compressedSize cut the file's slice out of the blob, and size
// is its length once decompressed.
struct Entry {
  std::string key;
  std::size_t offset = 0;
  std::size_t compressedSize = 0;
  std::size_t size = 0;
};

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void writeIfChanged(const fs::path& path, const std::string& content) {
  // The existence test is needed because readAll gives an empty string for a missing file, which
  // would equal empty content and leave the file uncreated.
  if (fs::exists(path) && readAll(path) == content) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  // Goes in as the room available and comes back as the bytes written, to which the buffer is then
  // cut.
  std::size_t outSize = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &outSize,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(outSize);
  return out;
}

// gperf reads keys as C string literals.
std::string quoted(const std::string& key) {
  std::string out = "\"";
  // Unsigned, so bytes of UTF-8 names compare as 0x80 and above instead of as negative values.
  for (unsigned char c : key) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char octal[8];
      // Always three digits, the most an octal escape can take, so a digit that follows in the key
      // stays separate: "é" becomes \303\251.
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  // The replacement key and its file come as a pair, hence five or seven arguments and never six.
  if (argc != 5 && argc != 7) {
    std::cerr << "usage: make_asset_table <folder> <out.gperf> <out.blob> <symbol>"
                 " [<key> <file>]\n";
    return 2;
  }
  const fs::path folder = argv[1];
  const fs::path gperfOut = argv[2];
  const fs::path blobOut = argv[3];
  const std::string symbol = argv[4];
  // A package build puts its own page settings in the place of the folder's file of that key.
  const std::string replacedKey = argc == 7 ? argv[5] : "";
  const fs::path replacement = argc == 7 ? argv[6] : "";
  try {
    if (!fs::is_directory(folder)) throw std::runtime_error(folder.string() + " is not a folder");
    std::vector<fs::path> files;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
      if (item.is_regular_file()) files.push_back(item.path());
    }
    // Directory iteration has no fixed order; sorting keeps offsets and output identical from run
    // to run, which writeIfChanged relies on.
    std::sort(files.begin(), files.end());
    std::vector<Entry> entries;
    std::string blob;
    bool replaced = false;
    for (const auto& file : files) {
      Entry entry;
      // The generic form has forward slashes on every system, and the UTF-8 bytes are then copied
      // one by one into a plain string.
      const std::u8string relative = fs::relative(file, folder).generic_u8string();
      entry.key = "/" + std::string(relative.begin(), relative.end());
      const bool isReplaced = !replacedKey.empty() && entry.key == replacedKey;
      replaced = replaced || isReplaced;
      const std::string bytes = readAll(isReplaced ? replacement : file);
      const std::string packed = compress(bytes);
      // Taken before the append, so it is the slice's start: files packed to 100 and 40 bytes get
      // offsets 0 and 100.
      entry.offset = blob.size();
      entry.compressedSize = packed.size();
      entry.size = bytes.size();
      blob += packed;
      entries.push_back(entry);
    }
    // The generated kKeys array needs at least one element.
    if (entries.empty()) throw std::runtime_error(folder.string() + " holds no file");
    // A key that matches no file, for instance one given without its leading "/", stops the build
    // instead of being ignored.
    if (!replacedKey.empty() && !replaced) {
      throw std::runtime_error(folder.string() + " holds no " + replacedKey + " to replace");
    }

    std::ostringstream g;
    // compare-lengths lets find work on a string_view, which need not end in a null byte. The
    // initializer suffix fills the three numbers of empty slots. extern "C" keeps the symbol
    // unmangled so that it matches the assembler label, and the blob's path is absolute so that it
    // does not depend on the assembler's working folder.
    g << "%language=C++\n%readonly-tables\n%struct-type\n%compare-lengths\n"
         "%define class-name AssetHash\n%define lookup-function-name find\n"
         "%define initializer-suffix ,0,0,0\n"
         "%{\n#include <cstring>\n\n#include \"assets/asset_table.h\"\n"
         "// The compressed files, placed in read-only data by the assembler.\n"
         "asm(\".section .rodata\\n.balign 16\\n"
      << symbol << ":\\n.incbin \\\"" << fs::absolute(blobOut).generic_string()
      << "\\\"\\n.previous\\n\");\n"
      << "extern \"C\" const unsigned char " << symbol
      << "[];\n"
         "namespace {\n%}\n"
         "struct AssetRow { const char* name; unsigned offset; unsigned compressedSize; "
         "unsigned size; };\n%%\n";
    // The order must follow AssetRow's fields: a 300-byte "/a.js" packed to 120 bytes at the start
    // of the blob gives "/a.js", 0, 120, 300.
    for (const auto& e : entries) {
      g << quoted(e.key) << ", " << e.offset << ", " << e.compressedSize << ", " << e.size << "\n";
    }
    g << "%%\n}  // namespace\n\nnamespace velmo::host {\n\n"
         "std::optional<AssetBlob> lookupAsset(std::string_view key) noexcept {\n"
         "  const AssetRow* row = AssetHash::find(key.data(), key.size());\n"
         "  if (row == nullptr) return std::nullopt;\n"
         "  return AssetBlob{std::string_view(row->name), "
      << symbol
      << " + row->offset,\n"
         "                   row->compressedSize, row->size};\n}\n\n"
         "std::span<const std::string_view> allAssetKeys() noexcept {\n"
         "  static constexpr std::string_view kKeys[] = {\n";
    for (const auto& e : entries) g << "      " << quoted(e.key) << ",\n";
    g << "  };\n  return kKeys;\n}\n\n}  // namespace velmo::host\n";
    // The blob goes first, so if writing it throws, the table is not replaced by one whose offsets
    // belong to the new blob.
    writeIfChanged(blobOut, blob);
    writeIfChanged(gperfOut, g.str());
  } catch (const std::exception& error) {
    std::cerr << "make_asset_table: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
