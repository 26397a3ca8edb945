/*
 * Supplies the data from which the generator makes each pet: texts, clips, portrait, voice
 * settings and spoken lines. For the four-legged pets one QuadLook goes both to quadrupedClips()
 * and into the portrait function, so the moving and the still pictures agree. The drawing itself
 * is held as functions that petgen.cpp calls later. Actions are matched by plain string: the names
 * in the lines and previews have to be spelled as in the clips, and the compiler does not check
 * that.
 */
#include "pets.h"

#include "girl.h"
#include "quadruped.h"

namespace petgen {

std::vector<PetDefinition> definitions() {
  std::vector<PetDefinition> pets;
  // The portrait function keeps its own copy of the look, because it is called after this local
  // variable is gone.
  const QuadLook ragdoll = ragdollLook();
  // Designated initialisers have to follow the member order of PetDefinition. Members left out
  // keep their defaults: here card stays false and code empty, so the folder is named by the id
  // and the origin is "builtin".
  pets.push_back({
      .id = "builtin-ragdoll",
      .name = "布偶",
      .species = "cat",
      .blurb = "蓝眼睛的布偶猫，软软糯糯，最爱在你身边打呼噜。",
      .tags = {"温柔", "粘人", "长毛"},
      .walkFacing = "right",
      .clips = quadrupedClips(ragdoll),
      .portrait = [ragdoll](QPainter& p) { drawQuadrupedPortrait(p, ragdoll); },
      .accent = QColor(120, 160, 230),
      .voiceId = "sweet",
      .voiceName = "甜甜",
      .espeak = {"-v", "cmn+f5", "-p", "85", "-s", "150"},
      .lines = {{"stand", "喵，今天也要开心哦"},
                {"stand", "喵"},
                {"walk", "出去走走吧"},
                {"sleep", "好困呀，晚安"},
                {"feed", "好好吃"},
                {"feed", "谢谢主人"},
                {"play", "一起玩吧"},
                {"spin", "转圈圈"},
                {"lick_paw", "舔舔爪子"},
                {"act_cute", "喵呜，最喜欢你了"},
                {"pet_head", "好舒服呀"},
                {"run", "快来追我呀"}},
      .previews = {{"stand", 0.3}, {"act_cute", 0.4}},
  });
  // The espeak arguments set voice, pitch (-p) and speed (-s): at 70 and 165 this voice is lower
  // and faster than the ragdoll's 85 and 150.
  const QuadLook shiba = shibaLook();
  pets.push_back({
      .id = "builtin-shiba",
      .name = "柴柴",
      .species = "dog",
      .blurb = "元气满满的柴犬，笑起来眼睛弯弯，陪你散步陪你跑。",
      .tags = {"元气", "忠诚", "爱笑"},
      .walkFacing = "right",
      .clips = quadrupedClips(shiba),
      .portrait = [shiba](QPainter& p) { drawQuadrupedPortrait(p, shiba); },
      .accent = QColor(240, 150, 80),
      .voiceId = "bright",
      .voiceName = "元气",
      .espeak = {"-v", "cmn+m3", "-p", "70", "-s", "165"},
      .lines = {{"stand", "汪"},
                {"walk", "散步真开心"},
                {"sleep", "呼呼，晚安"},
                {"feed", "开饭啦"},
                {"play", "扔球球"},
                {"spin", "看我转圈"},
                {"lick_paw", "舔一舔"},
                {"act_cute", "汪汪，摸摸我"},
                {"pet_head", "嘿嘿，好舒服"},
                {"run", "冲呀"}},
      .previews = {{"walk", 0.25}, {"play", 0.2}},
  });
  // The girl has her own clips and needs no look, so her portrait function captures nothing. Her
  // action names, such as "dance", "talk" and "act_coy", come from girlClips(), not from the
  // quadruped set.
  pets.push_back({
      .id = "builtin-xiaoya",
      .name = "小雅",
      .species = "girl",
      .blurb = "温柔的邻家女孩，会跳舞、爱聊天，累了就打个盹。",
      .tags = {"文静", "贴心", "爱跳舞"},
      .walkFacing = "left",
      .card = true,
      .clips = girlClips(),
      .portrait = [](QPainter& p) { drawGirlPortrait(p); },
      .accent = QColor(235, 120, 160),
      .voiceId = "gentle",
      .voiceName = "温柔",
      .espeak = {"-v", "cmn+f2", "-p", "65", "-s", "145"},
      .lines = {{"stand", "你好呀"},
                {"walk", "我们去散步吧"},
                {"sleep", "有点困了，晚安"},
                {"act_coy", "哎呀，人家不好意思啦"},
                {"dance", "一起跳舞吧"},
                {"talk", "今天过得怎么样"},
                {"talk", "要记得喝水哦"},
                {"pet_head", "嘿嘿，谢谢你"}},
      .previews = {{"dance", 0.3}, {"act_coy", 0.4}},
  });
  return pets;
}

// These pets set a code, which names the folder ("bunny", not "paid-bunny") and makes the origin
// "paid"; the id still goes into pet.json.
std::vector<PetDefinition> catalogDefinitions() {
  std::vector<PetDefinition> pets;
  const QuadLook bunny = bunnyLook();
  // No lines are given for spin, lick_paw and run. Those clips are still rendered and listed as
  // actions, just without voice files.
  pets.push_back({
      .id = "paid-bunny",
      .name = "雪团",
      .species = "other",
      .blurb = "雪白的长耳兔，胆子小小，吃东西时耳朵一抖一抖。",
      .tags = {"安静", "爱吃", "长耳朵"},
      .walkFacing = "right",
      .card = true,
      .clips = quadrupedClips(bunny),
      .portrait = [bunny](QPainter& p) { drawQuadrupedPortrait(p, bunny); },
      .accent = QColor(240, 160, 180),
      .voiceId = "soft",
      .voiceName = "软糯",
      .espeak = {"-v", "cmn+f4", "-p", "90", "-s", "140"},
      .lines = {{"stand", "你好呀"},
                {"walk", "蹦蹦跳跳"},
                {"sleep", "困了，晚安"},
                {"feed", "胡萝卜最好吃"},
                {"play", "陪我玩一会儿吧"},
                {"act_cute", "抱抱我嘛"},
                {"pet_head", "好舒服"}},
      .previews = {},
      .code = "bunny",
  });
  // Here spin, lick_paw and pet_head have no lines. Pitch 40 and speed 130 make this the deepest
  // and slowest voice of the set.
  const QuadLook panda = pandaLook();
  pets.push_back({
      .id = "paid-panda",
      .name = "滚滚",
      .species = "other",
      .blurb = "圆滚滚的熊猫，慢吞吞地走路，最爱打滚和睡觉。",
      .tags = {"憨厚", "贪睡", "国宝"},
      .walkFacing = "right",
      .card = true,
      .clips = quadrupedClips(panda),
      .portrait = [panda](QPainter& p) { drawQuadrupedPortrait(p, panda); },
      .accent = QColor(90, 170, 110),
      .voiceId = "mellow",
      .voiceName = "憨憨",
      .espeak = {"-v", "cmn+m2", "-p", "40", "-s", "130"},
      .lines = {{"stand", "嗯哼"},
                {"walk", "慢慢走"},
                {"sleep", "呼噜呼噜"},
                {"feed", "竹子真香"},
                {"play", "一起打滚吧"},
                {"act_cute", "摸摸我的圆脑袋"},
                {"run", "等等我"}},
      .previews = {},
      .code = "panda",
  });
  return pets;
}

}  // namespace petgen
