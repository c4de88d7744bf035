// Names a Boost.Asio detail class directly, without including any header.
void f() { (void)boost::asio::detail::thread_context::top_of_thread_call_stack(); }
