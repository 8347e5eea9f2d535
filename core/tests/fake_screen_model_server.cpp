// A stand-in for the screen-model server, run by the server tests under the server's program
// name. It takes the server's command line, listens where told and answers as the JSON script
// named by PELKO_FAKE_SERVER_SCRIPT says, re-read at every request:
//   {"start": "serve" | "exit",          exit at once instead of listening
//    "health_503": k,                    answer /health 503 k times, then 200
//    "chat": {"mode": "answer" | "silence" | "close" | "huge" | "exit",
//             "status": 200, "body": "...", "delay_ms": 0}}
// Beside the script, in "runs", it leaves for each start (named by its key):
//   KEY.json        its arguments and the variables the server reads
//   KEY.listening   once it listens
//   KEY.health      how many health checks it answered
//   KEY.chat        the body of the last chat request
// A wrong bearer key is answered with 401. The chat mode "exit" ends it, as a server closed from
// outside.
#include <boost/asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void write_file(const fs::path& path, const std::string& text) {
  const fs::path part = path.string() + ".part";
  std::ofstream(part, std::ios::binary) << text;
  fs::rename(part, path);
}

nlohmann::json read_script(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, false);
}

struct Request {
  std::string head;
  std::string body;
};

Request read_request(tcp::socket& socket) {
  std::string data;
  const std::size_t head_end =
      boost::asio::read_until(socket, boost::asio::dynamic_buffer(data, 1 << 16), "\r\n\r\n");
  Request request{data.substr(0, head_end), data.substr(head_end)};
  std::size_t length = 0;
  const std::size_t at = request.head.find("Content-Length: ");
  if (at != std::string::npos) length = std::stoul(request.head.substr(at + 16));
  if (request.body.size() < length) {
    const std::size_t have = request.body.size();
    request.body.resize(length);
    boost::asio::read(socket, boost::asio::buffer(request.body.data() + have, length - have));
  }
  return request;
}

void respond(tcp::socket& socket, int status, const std::string& body) {
  const std::string text = "HTTP/1.1 " + std::to_string(status) +
                           " X\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" +
                           body;
  boost::asio::write(socket, boost::asio::buffer(text));
}

void serve_chat(tcp::socket& socket, const nlohmann::json& chat) {
  const std::string mode = chat.value("mode", "answer");
  if (mode == "exit") std::_Exit(0);
  if (mode == "close") return;
  if (mode == "silence") {
    boost::system::error_code error;
    char byte;
    while (!error) socket.read_some(boost::asio::buffer(&byte, 1), error);
    return;
  }
  if (mode == "huge") {
    std::string text = "HTTP/1.1 200 OK\r\n\r\n";
    text.resize(8 * 1024 * 1024 + 1, 'x');
    boost::system::error_code error;
    boost::asio::write(socket, boost::asio::buffer(text), error);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(chat.value("delay_ms", 0)));
  respond(socket, chat.value("status", 200), chat.value("body", std::string()));
}

std::string argument_after(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path script = env("PELKO_FAKE_SERVER_SCRIPT");
  if (script.empty()) return 2;
  const std::string key = env("LLAMA_API_KEY");
  const fs::path runs = script.parent_path() / "runs";
  fs::create_directories(runs);
  const fs::path run = runs / (key.empty() ? std::string("no-key") : key);

  nlohmann::json record = {{"argv", nlohmann::json::array()}, {"env", nlohmann::json::object()}};
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  for (const char* name :
       {"LLAMA_API_KEY", "PATH", "LD_LIBRARY_PATH", "GGML_BACKEND_PATH", "PELKO_FAKE_INHERITED"}) {
    if (const char* value = std::getenv(name)) record["env"][name] = value;
  }
  write_file(run.string() + ".json", record.dump());

  if (read_script(script).value("start", "serve") == "exit") return 3;

  boost::asio::io_context io;
  const auto host = boost::asio::ip::make_address(argument_after(argc, argv, "--host"));
  const auto port = static_cast<unsigned short>(std::stoi(argument_after(argc, argv, "--port")));
  tcp::acceptor acceptor(io, tcp::endpoint(host, port));
  write_file(run.string() + ".listening", "");

  int health_answered = 0;
  for (;;) {
    tcp::socket socket = acceptor.accept();
    try {
      const Request request = read_request(socket);
      const nlohmann::json plan = read_script(script);
      if (request.head.find("\r\nAuthorization: Bearer " + key + "\r\n") == std::string::npos) {
        respond(socket, 401, "{\"error\":\"unauthorized\"}");
      } else if (request.head.starts_with("GET /health ")) {
        const bool loading = health_answered < plan.value("health_503", 0);
        write_file(run.string() + ".health", std::to_string(++health_answered));
        respond(socket, loading ? 503 : 200, loading ? "{\"status\":\"loading\"}" : "{}");
      } else if (request.head.starts_with("POST /v1/chat/completions ")) {
        write_file(run.string() + ".chat", request.body);
        serve_chat(socket, plan.value("chat", nlohmann::json::object()));
      } else {
        respond(socket, 404, "{}");
      }
    } catch (const std::exception&) {
      // A client that went away; the next one is served.
    }
  }
}
