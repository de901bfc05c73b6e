/*
 * Converts between UTF-8 and GBK with iconv, opening and closing one conversion descriptor per
 * call.
 */
#include "platform/gbk.hpp"

#include <cerrno>
#include <iconv.h>

namespace fluxa::platform {
namespace {

Result<std::string> convert(const char* to, const char* from, std::string_view in) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return make_error("text conversion unavailable");
  // Four output bytes per input byte leaves room in either direction, so a single iconv call
  // converts all the input.
  std::string out(in.size() * 4 + 4, '\0');
  // iconv takes a non-const char**, but it only reads the input.
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  std::size_t r = ::iconv(cd, &src, &src_left, &dst, &dst_left);
  ::iconv_close(cd);
  // (size_t)-1 means the input stopped at a sequence it could not convert; the partial output is
  // dropped.
  if (r == static_cast<std::size_t>(-1)) return make_error("text not representable");
  // dst_left is the unused tail, so only the written bytes are kept.
  out.resize(out.size() - dst_left);
  return out;
}

}  // namespace

Result<std::string> utf8_to_gbk(std::string_view utf8) { return convert("GBK", "UTF-8", utf8); }
Result<std::string> gbk_to_utf8(std::string_view gbk) { return convert("UTF-8", "GBK", gbk); }

}  // namespace fluxa::platform
