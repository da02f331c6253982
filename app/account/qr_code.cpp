/*
 * Encodes the text as a QR symbol, scales it into a grey pixel square, compresses that to PNG in
 * memory and wraps it as a data URL. Everything stays in memory, and a failure in either library
 * gives the same error.
 */
#include "app/account/qr_code.h"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <string>
#include <vector>

#include "app/base/digest.h"

namespace kelvane {
namespace {

constexpr int kQuietZone = 4;  // modules of white around the symbol, as readers expect

struct QRFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<std::string> qrDataURL(std::string_view text, int size) {
  const std::string input(text);  // qrencode wants a terminated string
  // Version 0 lets the library pick the smallest symbol that fits; a text too long for a symbol
  // gives null.
  std::unique_ptr<QRcode, QRFree> code(QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M));
  if (!code) return internal("não foi possível gerar o código QR");

  // Each pixel takes the module under it, so the symbol fills the whole square.
  const int modules = code->width + 2 * kQuietZone;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(size) * size, 0xff);
  for (int y = 0; y < size; ++y) {
    // Multiplying before dividing spreads the rounding evenly. For 21 modules plus the margins
    // (29) on 280 pixels, row 38 gives 3 - 4 = -1 and stays white, while row 39 gives 4 - 4 = 0,
    // the first row of the symbol.
    const int my = y * modules / size - kQuietZone;
    if (my < 0 || my >= code->width) continue;
    for (int x = 0; x < size; ++x) {
      const int mx = x * modules / size - kQuietZone;
      if (mx < 0 || mx >= code->width) continue;
      // The lowest bit is the colour, 1 for black; the other bits describe the module's role and
      // must be masked off.
      if (code->data[my * code->width + mx] & 1) pixels[static_cast<std::size_t>(y) * size + x] = 0;
    }
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t length = 0;
  // With no buffer this call just reports the size needed; the second call writes the image.
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, pixels.data(), 0, nullptr)) {
    return internal("não foi possível gerar o código QR");
  }
  std::vector<unsigned char> png(length);
  if (!png_image_write_to_memory(&image, png.data(), &length, 0, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return internal("não foi possível gerar o código QR");
  }
  png.resize(length);
  return "data:image/png;base64," + encodeBase64(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

}  // namespace kelvane
