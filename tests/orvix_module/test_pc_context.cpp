// Hardware profile, build description, environment snapshot and its prompt text.
#include <gtest/gtest.h>
#include <unistd.h>

#include "orvix_module/pc_context.hpp"
#include "orvix_module/scan_fixture.hpp"
#include "tovu_client_sdk/common/text.hpp"

namespace tovu {
namespace {

using test::ScopedEnv;
using test::member_names;
using test::Tree;

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

TEST(HardwareProfile, TierThresholds) {
    struct Case {
        double ram, vram;
        const char* tier;
    };
    const Case cases[] = {
        {32.0, 0.0, "medium"}, {31.9, 0.0, "low"},  {64.0, 0.0, "high"},   {63.9, 0.0, "medium"},
        {0.0, 24.0, "high"},   {0.0, 23.9, "medium"}, {0.0, 12.0, "medium"}, {0.0, 11.9, "low"},
        {8.0, 12.0, "medium"}, {64.0, 12.0, "high"}, {0.0, 0.0, "low"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::recommended_tier(c.ram, c.vram), c.tier) << c.ram << " " << c.vram;
}

TEST(HardwareProfile, NvidiaSmiOutput) {
    struct Case {
        const char* output;
        double gib;
    };
    const Case cases[] = {
        {"24564\n", 24.0}, {"12282", 12.0},   {"24564\n8192\n", 24.0}, {"  8192  \n", 8.0},
        {"24564.0", 24.0}, {"N/A", 0.0},      {"", 0.0},               {"1.2.3", 0.0},
        {".", 0.0},        {"[Not Supported]", 0.0}, {"-5", 0.0},       {"1000 MiB", 1.0},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::parse_nvidia_smi_memory(c.output), c.gib) << c.output;
}

TEST(HardwareProfile, MeasuresGpuThroughNvidiaSmi) {
    Tree bin;
    test::PathWith path(bin.root());
    test::write_script(bin.root(), "nvidia-smi",
                       "[ \"$1\" = --query-gpu=memory.total ] && [ \"$2\" = --format=csv,noheader,nounits ] || exit 2\n"
                       "printf '24564\\n8192\\n'");
    Json profile = _get_hardware_profile();
    EXPECT_EQ(member_names(profile), (std::vector<std::string>{"ram_gb", "gpu_vram_gb", "cpu_cores", "os", "recommended_tier"}));
    EXPECT_EQ(profile["gpu_vram_gb"], 24.0);
    EXPECT_EQ(profile["recommended_tier"], "high");
    EXPECT_GT(profile["ram_gb"].get<double>(), 0.0);
    EXPECT_GT(profile["cpu_cores"].get<int>(), 0);
    EXPECT_FALSE(profile["os"].get<std::string>().empty());

    test::write_script(bin.root(), "nvidia-smi", "echo 24564; exit 9");
    EXPECT_EQ(_get_hardware_profile()["gpu_vram_gb"], 0.0);
    test::PathWith none(bin.root() / "missing", true);
    EXPECT_EQ(_get_hardware_profile()["gpu_vram_gb"], 0.0);
}

TEST(BuildDescription, Texts) {
    Json unmeasured{{"ram_gb", 0.0}, {"gpu_vram_gb", 0.0}, {"cpu_cores", 0}, {"os", "Linux"}, {"recommended_tier", "low"}};
    EXPECT_EQ(split_lines(detail::build_description(unmeasured)),
              (std::vector<std::string>{
                  "ОС: Linux  |  RAM: 0.0 ГБ  |  CPU: 0 ядер  |  GPU VRAM: 0.0 ГБ",
                  "Уровень: low",
                  "Рекомендуется: минимальная сборка (лёгкие модели 2B\u20137B, Q4).",
                  "Вы можете скачать любую версию (минимальную, среднюю или максимальную) \u2014 ограничений нет.",
              }));
    Json medium{{"ram_gb", 32.0}, {"gpu_vram_gb", 8.5}, {"cpu_cores", 16}, {"os", "Windows"}, {"recommended_tier", "medium"}};
    auto lines = split_lines(detail::build_description(medium));
    EXPECT_EQ(lines[0], "ОС: Windows  |  RAM: 32.0 ГБ  |  CPU: 16 ядер  |  GPU VRAM: 8.5 ГБ");
    EXPECT_EQ(lines[2], "Рекомендуется: средняя сборка (модели 7B\u201314B, Q4).");
    medium["recommended_tier"] = "high";
    EXPECT_EQ(split_lines(detail::build_description(medium))[2],
              "Рекомендуется: максимальная сборка (крупные локальные модели, 32B+).");

    std::string fresh = get_recommended_build_description();
    EXPECT_EQ(split_lines(fresh).size(), 4u);
    EXPECT_TRUE(fresh.starts_with("ОС: "));
    EXPECT_FALSE(fresh.ends_with("\n"));
}

class PcContext : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::current_path(cwd_.root());
    }
    void TearDown() override { fs::current_path(old_cwd_); }

    Tree cwd_;
    fs::path old_cwd_;
};

TEST_F(PcContext, MembersFoldersAndPermissions) {
    Tree appdata;
    ScopedEnv env("APPDATA", appdata.text());
    fs::create_directory(appdata.root() / "TOVU");
    ScopedEnv user("USERNAME", std::nullopt);
    ScopedEnv user2("USER", "someone");
    for (int i = 0; i < 60; ++i) cwd_.file("n" + std::to_string(i));

    Json context = collect_pc_context();
    EXPECT_EQ(member_names(context),
              (std::vector<std::string>{"os", "os_version", "current_directory", "home_directory", "username",
                                        "tovu_appdata", "session_file", "write_permissions", "env_safe",
                                        "cwd_contents", "hardware_profile"}));
    EXPECT_EQ(fs::path(context["current_directory"].get<std::string>()), fs::canonical(cwd_.root()));
    EXPECT_EQ(context["username"], "someone");
    EXPECT_EQ(context["tovu_appdata"], (appdata.root() / "TOVU").string());
    EXPECT_EQ(context["session_file"], (appdata.root() / "TOVU" / "session.token").string());
    EXPECT_EQ(member_names(context["write_permissions"]), (std::vector<std::string>{"current_dir", "home", "tovu_appdata"}));
    EXPECT_EQ(context["write_permissions"]["current_dir"], true);
    EXPECT_EQ(context["write_permissions"]["tovu_appdata"], true);
    EXPECT_EQ(context["cwd_contents"].size(), 50u);
    EXPECT_EQ(context["hardware_profile"].size(), 5u);
    EXPECT_FALSE(context.contains("running_processes"));
}

TEST_F(PcContext, WithoutAppdata) {
    ScopedEnv env("APPDATA", std::nullopt);
    Json context = collect_pc_context();
    EXPECT_EQ(context["tovu_appdata"], "");
    EXPECT_EQ(context["session_file"], "");
    EXPECT_EQ(context["write_permissions"]["tovu_appdata"], false);
    EXPECT_EQ(context["cwd_contents"], Json::array());

    ScopedEnv empty("APPDATA", "");
    EXPECT_EQ(collect_pc_context()["tovu_appdata"], "");
}

TEST_F(PcContext, EnvironmentFilter) {
    const char* hidden[] = {"API_URL", "GITHUB_TOKEN", "KEYBOARD_LAYOUT", "AUTHOR", "Db_Password", "RAPID_MODE",
                            "MY_SECRET", "CredentialStore", "DB_PASS", "MY_PASSWD", "SESSION_COOKIE", "MYSQL_PWD"};
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const char* name : hidden) set.push_back(std::make_unique<ScopedEnv>(name, "hidden-value"));
    set.push_back(std::make_unique<ScopedEnv>("USERNAME", "tester"));
    set.push_back(std::make_unique<ScopedEnv>("TOVU_PLAIN_SETTING", "shown"));
    // A URL with a password is left out whatever its name; one without stays.
    set.push_back(std::make_unique<ScopedEnv>("DATABASE_URL", "postgres://app:hidden@db.local:5432/main"));
    set.push_back(std::make_unique<ScopedEnv>("TOVU_MIRRORS", "https://a.example/x ftp://u:hidden@b.example"));
    set.push_back(std::make_unique<ScopedEnv>("SERVICE_URL", "https://user@a.example/p:q@x"));
    set.push_back(std::make_unique<ScopedEnv>("PWD", "/work"));

    Json env = collect_pc_context()["env_safe"];
    for (const char* name : hidden) EXPECT_FALSE(env.contains(name)) << name;
    EXPECT_TRUE(env.contains("PATH"));
    EXPECT_EQ(env["USERNAME"], "tester");
    EXPECT_EQ(env["TOVU_PLAIN_SETTING"], "shown");
    EXPECT_FALSE(env.contains("DATABASE_URL"));
    EXPECT_FALSE(env.contains("TOVU_MIRRORS"));
    EXPECT_EQ(env["SERVICE_URL"], "https://user@a.example/p:q@x");
    EXPECT_EQ(env["PWD"], "/work");
    for (auto it = env.begin(); it != env.end(); ++it) EXPECT_NE(it.value(), "hidden-value") << it.key();

    EXPECT_TRUE(detail::is_sensitive_env_name("x_Api_y"));
    EXPECT_FALSE(detail::is_sensitive_env_name("HOME"));
}

TEST_F(PcContext, RunningProcesses) {
    Json with = collect_pc_context({.include_processes = true});
    ASSERT_TRUE(with["running_processes"].is_array());
    EXPECT_FALSE(with["running_processes"].empty());
    EXPECT_LE(with["running_processes"].size(), 30u);

    Tree bin;
    test::PathWith path(bin.root(), true);
    EXPECT_EQ(collect_pc_context({.include_processes = true})["running_processes"], Json::array());

    EXPECT_EQ(detail::parse_tasklist_names("\"System Idle Process\",\"0\",\"Services\"\r\n\"chrome.exe\",\"42\"\r\n", 30),
              (std::vector<std::string>{"System Idle Process", "chrome.exe"}));
    std::string many;
    for (int i = 0; i < 40; ++i) many += "\"p" + std::to_string(i) + ".exe\",\"1\"\r\n";
    EXPECT_EQ(detail::parse_tasklist_names(many, 30).size(), 30u);
    EXPECT_EQ(detail::first_lines("a\nb\n", 30), (std::vector<std::string>{"a", "b"}));
}

TEST(FormatContextForPrompt, EmptyMapGivesFiveLines) {
    EXPECT_EQ(split_lines(format_context_for_prompt(Json::object())),
              (std::vector<std::string>{"ОС:  ", "Пользователь: ", "Текущая директория: ", "Домашняя директория: ",
                                        "Папка TOVU: "}));
    EXPECT_EQ(split_lines(format_context_for_prompt(Json())).size(), 5u);
}

TEST(FormatContextForPrompt, FullMap) {
    Json names = Json::array();
    for (int i = 0; i < 25; ++i) names.push_back("f" + std::to_string(i));
    Json processes = Json::array();
    for (int i = 0; i < 20; ++i) processes.push_back("p" + std::to_string(i));
    Json context{{"os", "Linux"},
                 {"os_version", "6.1"},
                 {"current_directory", "/work"},
                 {"home_directory", "/home/u"},
                 {"username", "u"},
                 {"tovu_appdata", "/data/TOVU"},
                 {"session_file", "/data/TOVU/session.token"},
                 {"write_permissions", {{"current_dir", true}, {"home", false}, {"tovu_appdata", 1}}},
                 {"env_safe", {{"PATH", "/bin"}}},
                 {"cwd_contents", names},
                 {"hardware_profile", {{"ram_gb", 1.0}}},
                 {"running_processes", processes}};
    std::string f20, p15;
    for (int i = 0; i < 20; ++i) f20 += (i ? ", f" : "f") + std::to_string(i);
    for (int i = 0; i < 15; ++i) p15 += (i ? ", p" : "p") + std::to_string(i);
    EXPECT_EQ(split_lines(format_context_for_prompt(context)),
              (std::vector<std::string>{"ОС: Linux 6.1", "Пользователь: u", "Текущая директория: /work",
                                        "Домашняя директория: /home/u", "Папка TOVU: /data/TOVU",
                                        "Запись в current_dir: \u2705", "Запись в home: \u274c",
                                        "Запись в tovu_appdata: \u2705", "Файлы в текущей папке: " + f20,
                                        "Запущенные процессы: " + p15}));

    context["cwd_contents"] = Json::array();
    context["running_processes"] = Json::array();
    context["write_permissions"] = Json::array({true});  // not a map: no lines
    EXPECT_EQ(split_lines(format_context_for_prompt(context)).size(), 5u);
}

}  // namespace
}  // namespace tovu
