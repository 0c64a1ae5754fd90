# Page settings for host runs that never reach the page's sites (the probes do not wait for the
# operator): every address a placeholder under velmo.example.
# placeholder_page_settings FILE [PORTAL]: PORTAL replaces the web portal's address.
placeholder_page_settings() {
  cat >"$1" <<JSON
{"operatorApiBase":"https://operator.velmo.example","proxyAddress":"https://proxy.velmo.example",
 "programmeSearchAddress":"https://search.velmo.example","serviceEndpoint":"https://site.velmo.example/api/velmo",
 "companionSite":"https://site.velmo.example","publicPageAddress":"https://site.velmo.example/",
 "portalAddress":"${2:-https://portal.velmo.example}","contactAddress":"contact@velmo.example","authorCredit":"l'équipe velmo",
 "authorSite":"https://site.velmo.example/","devServerPrefix":"http://192.168.","twitterCreator":"@velmo","fontStylesheet":""}
JSON
}
