-- Chooses each recognition parameter (param_adjust_script) among the configuration's value, the
-- grammar's and the request's: get_adjust_value(name, local_value, rule_value, mrcp_value)
-- returns the one to use. This is the built-in script; copy it, edit the copy and name it in
-- unimrcpserver.toml.

function get_adjust_value(name,local_value,rule_value,mrcp_value)
  local real_value=local_value
  if( rule_value~= "") then
    real_value=rule_value
  elseif( mrcp_value~= "") then
    real_value=mrcp_value
  else
    real_value=local_value
  end
  return real_value
end
