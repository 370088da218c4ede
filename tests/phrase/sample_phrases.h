// A full phrase list (63 entries) as a supervisor might keep it: the twenty
// entries a fresh installation starts with, then entries of the kinds people
// add: several groups, alternatives, blanks and punctuation inside
// alternatives, German, French, Spanish and Russian words in UTF-8.
#pragma once

#include <string>
#include <vector>

namespace phrase_samples {

// The twenty default entries. Each entry is one or more bracketed groups of comma-separated
// alternatives, and some groups hold an empty alternative, as in "[,up]" or "[,hole]". As a C++17
// inline variable, this is one shared object across every translation unit that includes the
// header.
inline const std::vector<std::string> kDefaultPhrases = {
    "[fuck][you]",
    "[asshole]",
    "[fuck,fucking,fucked]",
    "[up][the,his,her,your,my][ass,cunt,twat][,hole]",
    "[bestiality]",
    "[voyeurism]",
    "[Sex][Massage]",
    "[wildsex,wetsex,netsex]",
    "[your,my,his,her][vibrator,dildo]",
    "[,up][the,his,her,your,my][butt,asshole,rectum,anus]",
    "[,suck,lick][the,his,her,your,my][cock,dong,dick,penis,hard on]",
    "[sexy,sexual,sexuality]",
    "[erotica,erotic]",
    "[masturbating,masturbated,jerked off]",
    "[urinate,urinating,urinated,pissed]",
    "[hot,anal,oral,vaginal,kinky][sex]",
    "[dildo]",
    "[his,my,your][semen,sperm,jism]",
    "[Adult.html]",
    "[xrated.html]",
};

// Returns a new copy on each call, so callers may change it without touching kDefaultPhrases. The
// twenty defaults come first in their order, followed by 43 added entries, for 63 in all.
inline std::vector<std::string> FullPhraseList() {
  std::vector<std::string> phrases = kDefaultPhrases;
  // Adjacent string literals join into one element. The break after "\x9f" stops the hex escape
  // from swallowing the following 'e', which is itself a hex digit.
  const char* const added[] = {
      "[porn,porno,porns,pornography,pornographic]",
      "[nude,naked,topless][girl,girls,women,pics,photos]",
      "[free][porn,sex,xxx][videos,movies,pics]",
      "[xxx]",
      "[hardcore,softcore]",
      "[blow job,blowjob,blowjobs]",
      "[cum,cumming,cumshot]",
      "[slut,sluts,whore,whores]",
      "[bitch,bitches,b!tch]",
      "[shit,shitty,bullshit]",
      "[bastard,bastards]",
      "[motherfucker,mother fucker,motherfucking]",
      "[f*ck,f**k,f u c k]",
      "[s.e.x]",
      "[verdammt,verdammte,schei\xc3\x9f"
      "e,scheisse]",
      "[arschloch,wichser,fotze]",
      "[\xd1\x81\xd1\x83\xd0\xba\xd0\xb0,\xd0\xb1\xd0\xbb\xd1\x8f\xd0\xb4\xd1\x8c,"
      "\xd1\x85\xd1\x83\xd0\xb9,\xd0\xbf\xd0\xb8\xd0\xb7\xd0\xb4\xd0\xb0]",
      "[\xd0\xb5\xd0\xb1,\xd1\x91\xd0\xb1][\xd1\x82\xd0\xb2\xd0\xbe\xd1\x8e]"
      "[\xd0\xbc\xd0\xb0\xd1\x82\xd1\x8c]",
      "[putain,merde,connard,salope]",
      "[puta,mierda,joder,co\xc3\xb1o]",
      "[kill][yourself,urself]",
      "[how to][make][a,][bomb,pipe bomb]",
      "[buy,sell][cocaine,heroin,meth,weed]",
      "[marijuana,cannabis]",
      "[suicide][method,methods,note]",
      "[online][casino,gambling,poker]",
      "[escort,escorts][service,services,agency]",
      "[hot][singles][in your area,near you]",
      "[webcam,cam][girls,sex,chat]",
      "[strip,striptease][club,show,poker]",
      "[playboy,penthouse,hustler]",
      "[18+,18 +][only,content,videos]",
      "[adult][content,videos,movies,chat,dating]",
      "[www.][xvideos,pornhub,redtube][.com,]",
      "[hack,hacking,hacker,hackers]",
      "[crack,cracked,warez,keygen,serial key]",
      "[kill,killing,murder]",
      "[lesbian,gay,shemale][porn,sex]",
      "[teen,teens][sex,porn,nude]",
      "[upskirt,downblouse]",
      "[hentai,nsfw]",
      "[damn,damned,goddamn]",
      "[wtf,stfu,omfg]",
  };
  // The pointer range converts each C string into a std::string appended after the defaults.
  phrases.insert(phrases.end(), std::begin(added), std::end(added));
  return phrases;
}

}  // namespace phrase_samples
