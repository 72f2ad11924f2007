/* The bare-encode peer of the getIcon benchmark: libjpeg-turbo encoding the
 * pixels of a PNG icon alone. The PNG is read with libpng, composited onto
 * white and, when getIcon's picture has another size, scaled to it
 * (bilinear) before any clock starts; each call encodes those pixels to
 * memory with libjpeg's defaults (quality 75, 4:2:0, baseline), the
 * settings getIcon asks for.
 *
 * It reads numbers from standard input, one a line; for each it makes that
 * many encodes and answers "<nanoseconds> <pixel size> <JPEG bytes>" on a
 * line of its own: one clock (CLOCK_MONOTONIC) around the batch. It ends
 * at the end of its input.
 *
 * Usage: jpeg-encode-peer <png file> <pixel size of the picture>
 */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <jpeglib.h>  /* after stdio.h and stddef.h, which it needs */
#include <png.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Bilinear scaling of RGBX pixels from w x h to size x size. */
static unsigned char* scaled(const unsigned char* in, int w, int h, int size) {
  unsigned char* out = malloc((size_t)size * size * 4);
  if (!out) return NULL;
  for (int y = 0; y < size; ++y) {
    double fy = (y + 0.5) * h / size - 0.5;
    int y0 = fy < 0 ? 0 : (int)fy, y1 = y0 + 1 < h ? y0 + 1 : h - 1;
    double ty = fy < 0 ? 0 : fy - y0;
    for (int x = 0; x < size; ++x) {
      double fx = (x + 0.5) * w / size - 0.5;
      int x0 = fx < 0 ? 0 : (int)fx, x1 = x0 + 1 < w ? x0 + 1 : w - 1;
      double tx = fx < 0 ? 0 : fx - x0;
      for (int c = 0; c < 4; ++c) {
        double top = in[((size_t)y0 * w + x0) * 4 + c] * (1 - tx) + in[((size_t)y0 * w + x1) * 4 + c] * tx;
        double bottom = in[((size_t)y1 * w + x0) * 4 + c] * (1 - tx) + in[((size_t)y1 * w + x1) * 4 + c] * tx;
        out[((size_t)y * size + x) * 4 + c] = (unsigned char)(top * (1 - ty) + bottom * ty + 0.5);
      }
    }
  }
  return out;
}

static unsigned long encode(const unsigned char* rgbx, int width, int height) {
  struct jpeg_compress_struct cinfo;
  struct jpeg_error_mgr error;
  unsigned char* out = NULL;
  unsigned long size = 0;
  cinfo.err = jpeg_std_error(&error);
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = (JDIMENSION)width;
  cinfo.image_height = (JDIMENSION)height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = (JSAMPROW)(rgbx + (size_t)cinfo.next_scanline * width * 4);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  free(out);
  return size;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int size = atoi(argv[2]);
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, argv[1])) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  image.format = PNG_FORMAT_RGBA;
  unsigned char* pixels = malloc(PNG_IMAGE_SIZE(image));
  if (!pixels || !png_image_finish_read(&image, NULL, pixels, 0, NULL)) return 1;
  size_t count = (size_t)image.width * image.height;
  for (size_t i = 0; i < count; ++i) {
    unsigned char* p = pixels + i * 4;
    unsigned a = p[3];
    for (int c = 0; c < 3; ++c) p[c] = (unsigned char)((p[c] * a + 255u * (255u - a) + 127u) / 255u);
    p[3] = 255;
  }
  int width = (int)image.width, height = (int)image.height;
  if (size > 0 && (size != width || size != height)) {
    unsigned char* resized = scaled(pixels, width, height, size);
    free(pixels);
    if (!(pixels = resized)) return 1;
    width = height = size;
  }
  long calls;
  while (scanf("%ld", &calls) == 1) {
    unsigned long bytes = 0;
    long long start = now_ns();
    for (long i = 0; i < calls; ++i) bytes = encode(pixels, width, height);
    printf("%lld %d %lu\n", now_ns() - start, width, bytes);
    fflush(stdout);
  }
  free(pixels);
  return 0;
}
