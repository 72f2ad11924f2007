// NSNumber and NSData.
//
// Numbers compare by value across kinds (1, 1.0 and YES are equal, as on
// the platform). The two booleans are shared immortal objects.
#include <platform/Foundation.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

NSNumber* NSNumber::numberWithBool(BOOL value) {
  auto make = [](long long v) {
    auto* n = new NSNumber();
    n->kind_ = Kind::Bool;
    n->integer_ = v;
    n->makeImmortal();
    return n;
  };
  static NSNumber* const yes = make(1);
  static NSNumber* const no = make(0);
  return value ? yes : no;
}

NSNumber* NSNumber::numberWithLongLong(long long value) {
  auto* n = new NSNumber();
  n->kind_ = Kind::Integer;
  n->integer_ = value;
  return vostrel::autoreleased(n);
}

NSNumber* NSNumber::numberWithInt(int value) { return numberWithLongLong(value); }
NSNumber* NSNumber::numberWithInteger(NSInteger value) { return numberWithLongLong(value); }

NSNumber* NSNumber::numberWithDouble(double value) {
  auto* n = new NSNumber();
  n->kind_ = Kind::Real;
  n->real_ = value;
  return vostrel::autoreleased(n);
}

BOOL NSNumber::boolValue() const {
  return (kind_ == Kind::Real ? real_ != 0 : integer_ != 0) ? YES : NO;
}

long long NSNumber::longLongValue() const {
  if (kind_ != Kind::Real) return integer_;
  if (std::isnan(real_)) return 0;
  if (real_ >= 9.2233720368547758e18) return INT64_MAX;
  if (real_ <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<long long>(real_);
}

double NSNumber::doubleValue() const { return kind_ == Kind::Real ? real_ : static_cast<double>(integer_); }

NSUInteger NSNumber::hash() const {
  double d = doubleValue();
  if (d == std::floor(d) && std::fabs(d) < 9e18) return static_cast<NSUInteger>(static_cast<long long>(d));
  return std::hash<double>{}(d);
}

BOOL NSNumber::isEqual(id other) const {
  auto* n = dynamic_cast<NSNumber*>(other);
  if (!n) return NO;
  if (kind_ != Kind::Real && n->kind_ != Kind::Real) return integer_ == n->integer_ ? YES : NO;
  return doubleValue() == n->doubleValue() ? YES : NO;
}

NSString* NSNumber::description() const {
  char text[64];
  if (kind_ == Kind::Real)
    std::snprintf(text, sizeof text, "%.17g", real_);
  else
    std::snprintf(text, sizeof text, "%lld", integer_);
  return NSString::withValidUTF8(text);
}


// ---------------------------------------------------------------------------

NSData* NSData::alloc() { return new NSData(); }
NSData* NSData::data() { return vostrel::autoreleased(new NSData()); }

NSData* NSData::initWithBytes_length(const void* bytes, NSUInteger length) {
  if (bytes && length) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    bytes_.assign(p, p + length);
  }
  return this;
}

NSData* NSData::dataWithBytes_length(const void* bytes, NSUInteger length) {
  return vostrel::autoreleased(alloc()->initWithBytes_length(bytes, length));
}

NSData* NSData::withBytes(std::vector<std::uint8_t> bytes) {
  auto* d = new NSData();
  d->bytes_ = std::move(bytes);
  return vostrel::autoreleased(d);
}

NSData* NSData::dataWithContentsOfFile(NSString* path) {
  if (!path) return nil;
  std::ifstream in(std::string(path->utf8()), std::ios::binary);
  if (!in) return nil;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return nil;
  return withBytes(std::move(bytes));
}

NSUInteger NSData::hash() const { return bytes_.size(); }

BOOL NSData::isEqual(id other) const {
  auto* d = dynamic_cast<NSData*>(other);
  return d && d->bytes_ == bytes_ ? YES : NO;
}
