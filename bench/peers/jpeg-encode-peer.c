/* The bare-encode peer of the getIcon benchmark: libjpeg-turbo encoding the
 * pixels of a PNG icon alone. The PNG is read with libpng and composited
 * onto white before the clock starts; each round encodes those pixels to
 * memory with libjpeg's defaults (quality 75, 4:2:0, baseline), the settings
 * getIcon asks for. Prints the median of the rounds in milliseconds, then the
 * pixel size and the JPEG's byte count.
 *
 * Usage: jpeg-encode-peer <png file> <rounds>
 */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <jpeglib.h>  /* after stdio.h and stddef.h, which it needs */
#include <png.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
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
  int rounds = atoi(argv[2]);
  if (rounds < 1) return 2;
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
  double* times = calloc((size_t)rounds, sizeof *times);
  unsigned long bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    double s = now_ms();
    bytes = encode(pixels, (int)image.width, (int)image.height);
    times[i] = now_ms() - s;
  }
  qsort(times, (size_t)rounds, sizeof *times, compare);
  printf("%.4f %u %lu\n", times[rounds / 2], image.width, bytes);
  free(times);
  free(pixels);
  return 0;
}
