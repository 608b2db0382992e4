// Writes the client's icons from the artwork drawn in code: the bundle icons
// (PNG, ICO, ICNS) and the hicolor theme sizes for installing.
//   make_icons OUT_DIR
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/icon_art.h"

namespace fs = std::filesystem;

namespace {

// Encodes a square 8-bit RGBA image into PNG bytes held in memory; rgba must hold size*size*4
// bytes, top row first, since row y starts at y*size*4.
std::vector<std::uint8_t> encode_png(int size, const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // The write callback appends each chunk libpng emits to out, reached again through the io
  // pointer; no flush callback is given.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t len) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), data, data + len);
      },
      nullptr);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) png_write_row(png, const_cast<png_bytep>(&rgba[static_cast<size_t>(y) * size * 4]));
  png_write_end(png, nullptr);
  // The structs are freed only after png_write_end has pushed the final chunks into out.
  png_destroy_write_struct(&png, &info);
  return out;
}

// Renders the artwork at the given edge length and returns it as PNG bytes.
std::vector<std::uint8_t> png_of(int size, bool opaque) { return encode_png(size, qm::app::render_icon(size, opaque)); }

// Creates any missing parent folders, then writes the bytes through a temporary stream that closes
// at the end of the statement.
void put(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Little-endian writers for the ICO header; le32 writes the low 16 bits first.
void le16(std::vector<std::uint8_t>& v, unsigned x) { v.push_back(x & 0xff), v.push_back((x >> 8) & 0xff); }
void le32(std::vector<std::uint8_t>& v, unsigned x) { le16(v, x & 0xffff), le16(v, x >> 16); }
// Writes the most significant byte first, as ICNS lengths are stored.
void be32(std::vector<std::uint8_t>& v, unsigned x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back((x >> s) & 0xff);
}

// ICO with PNG-compressed images.
std::vector<std::uint8_t> make_ico(const std::vector<int>& sizes) {
  std::vector<std::vector<std::uint8_t>> images;
  for (int s : sizes) images.push_back(png_of(s, false));
  std::vector<std::uint8_t> v;
  // Header: reserved 0, type 1 for an icon, then the image count.
  le16(v, 0), le16(v, 1), le16(v, static_cast<unsigned>(sizes.size()));
  // Image data begins after the 6-byte header and one 16-byte entry per size; for the four sizes
  // main asks for, the first image starts at 6 + 64 = 70.
  unsigned offset = 6 + 16 * static_cast<unsigned>(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    // A width or height byte of 0 stands for 256, which one byte cannot hold.
    v.push_back(sizes[i] >= 256 ? 0 : sizes[i]);
    v.push_back(sizes[i] >= 256 ? 0 : sizes[i]);
    // No palette and a reserved zero byte, then 1 plane and 32 bits per pixel.
    v.push_back(0), v.push_back(0);
    le16(v, 1), le16(v, 32);
    le32(v, static_cast<unsigned>(images[i].size())), le32(v, offset);
    offset += static_cast<unsigned>(images[i].size());
  }
  for (auto& img : images) v.insert(v.end(), img.begin(), img.end());
  return v;
}

// ICNS with PNG entries (ic07 = 128, ic08 = 256, ic09 = 512).
std::vector<std::uint8_t> make_icns() {
  std::vector<std::uint8_t> body;
  for (auto [type, size] : {std::pair{"ic07", 128}, std::pair{"ic08", 256}, std::pair{"ic09", 512}}) {
    auto img = png_of(size, false);
    body.insert(body.end(), type, type + 4);
    // Each entry's length counts its own 4-byte type and 4-byte length, so a 1000-byte PNG is
    // recorded as 1008.
    be32(body, static_cast<unsigned>(img.size() + 8));
    body.insert(body.end(), img.begin(), img.end());
  }
  std::vector<std::uint8_t> v{'i', 'c', 'n', 's'};
  // The file length likewise includes the 8-byte 'icns' header.
  be32(v, static_cast<unsigned>(body.size() + 8));
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the output folder, is accepted; anything else prints usage and exits
  // with 2.
  if (argc != 2) {
    std::cerr << "usage: make_icons OUT_DIR\n";
    return 2;
  }
  fs::path out = argv[1];
  put(out / "32x32.png", png_of(32, false));
  put(out / "128x128.png", png_of(128, false));
  // The @2x variant of the 128 icon is drawn at 256 pixels.
  put(out / "128x128@2x.png", png_of(256, false));
  put(out / "icon.ico", make_ico({16, 32, 48, 256}));
  put(out / "icon.icns", make_icns());
  // One PNG per size goes into the hicolor theme layout, for example hicolor/48x48/apps for 48.
  for (int s : {16, 24, 32, 48, 64, 128, 256, 512}) {
    auto dir = out / "hicolor" / (std::to_string(s) + "x" + std::to_string(s)) / "apps";
    put(dir / "com.tesk.qelclient.png", png_of(s, false));
  }
  return 0;
}
