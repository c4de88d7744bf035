// Uses only the public interface and a detail namespace of its own.
#include <boost/asio/post.hpp>
namespace zv::async::detail {}
