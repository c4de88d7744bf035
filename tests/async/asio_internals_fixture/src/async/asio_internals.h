#include <boost/asio/detail/thread_context.hpp>
using Key = boost::asio::detail::thread_context;
