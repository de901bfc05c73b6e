#pragma once
// The body of every answer: a text, or a view of a file mapping that the answer keeps alive, so
// that a range goes from the mapping to the socket without a buffer of its own.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace fluxa::http {

struct ResponseBody {
  struct value_type {
    std::string text;
    std::shared_ptr<const void> owner;    // keeps `view` valid
    std::span<const std::uint8_t> view;  // when set, the body instead of `text`

    value_type& operator=(std::string s) {
      text = std::move(s);
      owner.reset();
      view = {};
      return *this;
    }
    bool empty() const { return text.empty() && view.empty(); }
    std::size_t size() const { return owner ? view.size() : text.size(); }
  };

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      done_ = true;
      if (body_.owner) return {{const_buffers_type(body_.view.data(), body_.view.size()), false}};
      return {{const_buffers_type(body_.text.data(), body_.text.size()), false}};
    }

   private:
    const value_type& body_;
    bool done_ = false;
  };
};

}  // namespace fluxa::http
